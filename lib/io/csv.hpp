// CSV files as the plugins meet them: a reader of the dialect they use
// (a delimiter and a quote character of one's choice, doubled quotes, line
// breaks inside quoted fields) and the import of a file into an SQLite table.
#pragma once

#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/core/result.hpp"
#include "lib/io/db_sqlite.hpp"

namespace lib::csv {

inline constexpr const char* DEFAULT_CSV_TABLE = "data";

// What Reader::next throws for a record the text ends inside of.
struct Malformed : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Reads records from CSV text: fields separated by the delimiter, quoted
// fields in which a doubled quote stands for one and line breaks belong to
// the field. A character after a closing quote joins the field. An empty
// line is a record without fields. A record ends at `newline`, or, when that
// is empty, at any of "\r\n", "\r" and "\n"; other line-end characters
// are plain characters of a field.
//
// A text that ends inside a quoted field has lost the rest of its last
// record (a download cut short, say): next() throws Malformed then, so no
// caller can take the records before it for the whole text.
class Reader {
public:
    Reader(std::string_view text, char delimiter, char quote, std::string_view newline = {})
        : text_(text), delimiter_(delimiter), quote_(quote), newline_(newline) {}

    // The next record; false at the end. Throws Malformed ("line <n>:
    // <what>") for a record the text ends inside of, and sets error().
    bool next(std::vector<std::string>& fields);

    // What was wrong with the record next() threw for; empty before.
    [[nodiscard]] const std::string& error() const { return error_; }
    // Lines read so far.
    [[nodiscard]] long long line() const { return line_; }

private:
    std::string_view text_;
    char delimiter_;
    char quote_;
    std::string_view newline_;
    size_t pos_ = 0;
    long long line_ = 0;
    std::string error_;
};

struct CsvOptions {
    bool skip_header = false;
    std::string delimiter = ",";  // one character
    std::string quotechar = "\"";  // one character
    long long chunksize = 1000;
    // Line ends: none = "\r\n" and "\r" read as "\n" and any of them ends a
    // record; an empty text = any of them ends a record, and those inside
    // quoted fields are kept as they are; another text = only that text ends
    // a record.
    std::optional<std::string> newline;
};

// Loads a CSV file into a table made anew from the definition (a column list
// such as "name TEXT, size INT"; the first word of each comma-separated part
// is a column name). A table given as none is named after the file. Fields
// fill the columns by position; extra fields are dropped; records whose
// fields are all empty or blank are skipped, and so are rows the database
// refuses (constraints, types). Commits every chunksize rows and at the end.
// Fails with "CSV error in file <file>, line <n>: <what>" for a malformed
// record (a quoted field still open at the end of the file), with the I/O
// error of lib::disk::read_file, with a query error when the table cannot be
// made or the database fails (locked, full, read-only), or with
// "Unknown error opening or reading <file>:\n<what>". Rows committed before
// a failure stay.
[[nodiscard]] Result<Done> import_csv(db_sqlite::Connection& conn, const std::string& filename,
                                      const std::optional<std::string>& table,
                                      std::string_view definition, const CsvOptions& options = {});

}  // namespace lib::csv
