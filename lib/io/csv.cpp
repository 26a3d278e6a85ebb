/*
 * Turns CSV text into records one at a time and loads them into a freshly made SQLite table.
 * import_csv checks the options, remakes the table, reads the whole file and then pulls records
 * from a Reader, which keeps its position and line count between calls. Records that are not
 * skipped become JSON objects keyed by column name and go to db_sqlite::insert, with a commit at
 * intervals. A record cut off by the end of the text makes Reader::next throw, and import_csv
 * turns that into a failed result.
 */
#include "lib/io/csv.hpp"

#include <sqlite3.h>

#include <exception>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "lib/core/txt.hpp"
#include "lib/io/disk.hpp"

namespace lib::csv {

using json = nlohmann::ordered_json;

namespace {

// The length of the record end at `pos` in `text`; 0 when there is none.
size_t line_end(std::string_view text, size_t pos, std::string_view newline) {
    // A newline of one's own switches off the usual line ends: with ";" a "\n" is plain data. pos
    // must lie inside the text, because text[pos] is read below.
    if (!newline.empty()) return text.substr(pos).starts_with(newline) ? newline.size() : 0;
    if (text[pos] == '\n') return 1;
    // "\r\n" is one end of length 2; taken as two ends it would give an extra empty record after
    // the line.
    if (text[pos] == '\r') return pos + 1 < text.size() && text[pos + 1] == '\n' ? 2 : 1;
    return 0;
}

}  // namespace

// A state machine over single characters; one call consumes one record and its line end. For a,"b
// ""c""" the first quote of each inner pair leads to QuoteInQuoted and the second back to
// InQuoted, which gives the fields a and b "c".
bool Reader::next(std::vector<std::string>& fields) {
    fields.clear();
    if (pos_ >= text_.size()) return false;
    ++line_;
    enum { StartRecord, StartField, InField, InQuoted, QuoteInQuoted } state = StartRecord;
    std::string field;
    while (pos_ < text_.size()) {
        // Inside quotes a line end is data, so it is looked for only in the other states.
        if (state != InQuoted) {
            if (size_t end = line_end(text_, pos_, newline_)) {
                pos_ += end;
                // Still being in StartRecord means the line was empty, and fields stays empty,
                // unlike a line that holds one empty quoted field.
                if (state != StartRecord) fields.push_back(std::move(field));
                return true;
            }
        }
        char c = text_[pos_++];
        switch (state) {
            case StartRecord:
            case StartField:
                if (c == quote_) {
                    state = InQuoted;
                } else if (c == delimiter_) {
                    fields.push_back(std::exchange(field, {}));
                    state = StartField;
                } else {
                    field += c;
                    state = InField;
                }
                break;
            case InField:
                if (c == delimiter_) {
                    fields.push_back(std::exchange(field, {}));
                    state = StartField;
                } else {
                    field += c;
                }
                break;
            case InQuoted:
                if (c == quote_) {
                    state = QuoteInQuoted;
                } else {
                    field += c;
                    if (c == '\n' && pos_ < text_.size()) ++line_;
                }
                break;
            case QuoteInQuoted:
                if (c == quote_) {
                    field += c;
                    state = InQuoted;
                } else if (c == delimiter_) {
                    fields.push_back(std::exchange(field, {}));
                    state = StartField;
                } else {
                    // The quote before has closed the field, and the rest up to the delimiter is
                    // taken literally: "ab"c gives abc.
                    field += c;
                    state = InField;
                }
                break;
        }
    }
    if (state == InQuoted) {
        error_ = "unexpected end of data";
        throw Malformed(fmt::format("line {}: {}", line_, error_));
    }
    // The text ended without a line end, so the last field is still pending; after a final
    // delimiter it is empty.
    fields.push_back(std::move(field));
    return true;
}

namespace {

bool all_blank(const std::vector<std::string>& fields) {
    for (const auto& f : fields)
        if (!txt::strip(f).empty()) return false;
    return true;
}

// Whether a failed insert means this row was refused (it is skipped) rather
// than that the database cannot take rows at all.
bool row_refused(int code) {
    // SQLite keeps the primary code in the low byte of an extended one: 1555, a primary key
    // conflict, gives 1555 & 0xff = 19, which is SQLITE_CONSTRAINT.
    switch (code & 0xff) {
        case SQLITE_CONSTRAINT:
        case SQLITE_MISMATCH:
        case SQLITE_TOOBIG:
        case SQLITE_RANGE:
        case SQLITE_ERROR:
            return true;
        default:
            return false;
    }
}

}  // namespace

Result<Done> import_csv(db_sqlite::Connection& conn, const std::string& filename, const std::optional<std::string>& table,
                        std::string_view definition, const CsvOptions& options) {
    auto unknown = [&](std::string_view what) {
        return fail(fmt::format("Unknown error opening or reading {}:\n{}", txt::printable_whole(filename), what));
    };
    try {
        if (options.delimiter.size() != 1) return unknown("\"delimiter\" must be a 1-character string");
        if (options.quotechar.size() != 1) return unknown("\"quotechar\" must be a 1-character string");
        if (options.chunksize < 1) return unknown("the chunk size must be at least 1");
        std::string name = table ? *table : filename;

        // The old table is dropped before the file is opened, so a file that cannot be read leaves
        // an empty table.
        auto created = db_sqlite::create_table(conn, definition, name, true);
        if (!created.ok) return created;

        std::vector<std::string> columns;
        // "name TEXT, size INT" gives the columns name and size. A part without words adds an
        // empty name, so that later columns keep their positions.
        for (size_t start = 0; start <= definition.size();) {
            size_t end = definition.find(',', start);
            if (end == std::string_view::npos) end = definition.size();
            auto words = txt::split_words(definition.substr(start, end - start));
            columns.emplace_back(words.empty() ? std::string_view() : words[0]);
            start = end + 1;
        }

        // Without a newline setting the file is read as text ("\r\n" and "\r"
        // arrive as "\n"); with one, its line ends stay as they are.
        auto content = options.newline ? disk::read_bytes(filename) : disk::read_file(filename);
        if (!content.ok)
            return fail(options.newline ? fmt::format("I/O error \"{}\" while opening or reading {}",
                                                      content.error, filename)
                                        : std::move(content.error));

        // The reader holds only views of the content and of the newline option, so both must
        // outlive it.
        Reader reader(content.value, options.delimiter[0], options.quotechar[0],
                      options.newline ? std::string_view(*options.newline) : std::string_view());
        std::vector<std::string> fields;
        bool header_pending = options.skip_header;
        long long tried = 0;
        while (true) {
            try {
                if (!reader.next(fields)) break;
            } catch (const Malformed&) {
                return fail(fmt::format("CSV error in file {}, line {}: {}", txt::printable_whole(filename),
                                        reader.line(), reader.error()));
            }
            if (fields.empty()) continue;  // an empty line
            // Tested after empty lines but before blank records: an empty line ahead of the header
            // does not use up the skip, a line of blank fields does.
            if (header_pending) {
                header_pending = false;
                continue;
            }
            if (all_blank(fields)) continue;
            json row = json::object();
            // A short record leaves the remaining columns out of the row, and SQLite gives them
            // their default, NULL unless the definition says otherwise.
            for (size_t i = 0; i < fields.size() && i < columns.size(); ++i)
                if (!columns[i].empty()) row[columns[i]] = std::move(fields[i]);
            auto inserted = db_sqlite::insert(conn, row, name);
            // The error code must be asked for before any other call on the connection, which
            // would replace it.
            if (!inserted.ok && !row_refused(db_sqlite::error_code(conn))) return inserted;
            // Refused rows count as well, so chunksize bounds the inserts tried between commits,
            // not the rows stored.
            if (++tried % options.chunksize == 0) {
                auto committed = db_sqlite::commit(conn);
                if (!committed.ok) return fail(std::move(committed.error));
            }
        }
        auto committed = db_sqlite::commit(conn);
        if (!committed.ok) return fail(std::move(committed.error));
        return ok();
    } catch (const std::exception& e) {
        return unknown(e.what());
    }
}

}  // namespace lib::csv
