/*
 * Asks a Grassfish server for its lists and turns the answers into filtered, readable rows.
 * fetch_json builds the address, sends the API key as a header and hands back a JSON array or an
 * error; the set_..._defaults functions fill in absent attributes. compile prepares the regular
 * expressions of a Filter once, and keep then tests players against the result, so compile has to
 * succeed first. add_row collects rows up to the limit of the Listing, and report prints them
 * below a summary of the filter.
 */
#include "lib/families/grassfish.hpp"

#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/time.hpp"
#include "lib/net/url.hpp"

namespace lib::grassfish {

namespace {

// Keys that set_player_defaults makes sure exist. They must be spelled exactly as in the server's
// JSON, or a null entry would appear beside the real one.
constexpr const char* PLAYER_ATTRIBUTES[] = {
    "Address",      "BoxId",          "BoxState",        "City",        "ConfigurationGroupId",
    "Country",      "Created",        "CustomId",        "EditionId",   "Email",
    "FaxNumber",    "Id",             "IsInstalled",     "IsLicensed",  "LastAccess",
    "Latitude",     "LicenseType",    "LocationId",      "Longitude",   "Modified",
    "Name",         "PendingTimezoneId", "PhoneNumber",  "PostCode",    "ProvisioningState",
    "RootPasswordSet", "TemperatureUnit", "TimezoneId",  "TransferStatus"};

constexpr const char* SCREEN_ATTRIBUTES[] = {"DisplayName",  "Id",     "IsOn",        "LastStatusChange", "LastUpdate",
                                             "Number",       "Orientation", "PendingOrientation", "Status"};

// Adds null for the listed names that are absent and leaves present values alone, including those
// not in the list. A record that is no object is replaced by an empty one, so the result has all N
// names: a screen {"Id": 7} keeps its Id and gains eight nulls.
template <std::size_t N>
json with_defaults(json record, const char* const (&names)[N]) {
    if (!record.is_object()) record = json::object();
    for (const char* name : names)
        if (!record.contains(name)) record[name] = nullptr;
    return record;
}

// The attribute as text; none when it is null or an empty text.
std::optional<std::string> text_of(const json& record, std::string_view name) {
    const auto it = record.find(name);
    if (it == record.end() || it->is_null()) return std::nullopt;
    // Values that are not strings are converted as well, so the filters can compare numbers as
    // text.
    std::string text = txt::json2str(*it);
    if (text.empty()) return std::nullopt;
    return text;
}

// Only the value is lowered, so the list must already be in lower case: "Activated" from the
// server matches "activated", but a list item "Activated" would match nothing. An absent value is
// in no list.
bool in_list(const std::vector<std::string>& list, const std::optional<std::string>& value) {
    if (!value) return false;
    const std::string lowered = txt::lower(*value);
    for (const auto& item : list)
        if (item == lowered) return true;
    return false;
}

// The yes/no filter: a true attribute passes with "yes", any other with "no".
bool passes_yes_no(const std::vector<std::string>& given, bool value) {
    // No choice given means no filter; giving both "yes" and "no" lets all players through as
    // well.
    if (given.empty()) return true;
    for (const auto& item : given)
        if (item == (value ? "yes" : "no")) return true;
    return false;
}

// Writes {"a", "b"} as ['a', 'b'] and an empty list as [].
std::string list_text(const std::vector<std::string>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += fmt::format("{}'{}'", i ? ", " : "", list[i]);
    return text + "]";
}

}  // namespace

// An answer that already failed passes through with its own error; a successful one that is not an
// array becomes a failure naming the source.
Result<json> listed(Result<json> answer, std::string_view source) {
    if (answer.ok && !answer.value.is_array())
        return fail(fmt::format("The answer of {} is no list.", url::shown(source)));
    return answer;
}

void add_options(argparse::Parser& parser, Options& options) {
    using api::Field;
    // The frame's options are added in two calls so that --api-version, which the frame does not
    // provide, is registered between --always-ok and --hostname.
    api::add_options(parser, options, {{Field::AlwaysOk}});
    parser.option({"--api-version"}, &options.API_VERSION, "Grassfish API version. Default: %(default)s");
    api::add_options(parser, options,
                     {{Field::Hostname, {}, "Grassfish server host name or IP address.", true},
                      {Field::Insecure},
                      {Field::NoProxy},
                      {Field::Port, {}, "Grassfish server port. Default: %(default)s"},
                      {Field::Test},
                      {Field::Timeout, {}, api::TIMEOUT_SECONDS_HELP},
                      {Field::Token, {}, "Grassfish API key.", true},
                      {Field::Url, {"-u", "--url"}, "Grassfish API path. Default: %(default)s"}});
}

std::string address(const Options& options, std::string_view function) {
    // URL has to bring its own leading slash: "/api", version 1 and "Players" give
    // "/api/v1/Players" after the origin. Nothing is encoded here, so the function must come ready
    // for use in a URL.
    return url::origin("https", options.HOSTNAME, std::to_string(options.PORT)) +
           fmt::format("{}/v{}/{}", options.URL, options.API_VERSION, function);
}

std::string screens_function(std::string_view player_id) {
    // The ID comes from data and is quoted, so that characters with a meaning in URLs cannot
    // change the path.
    return fmt::format("Players/{}/Screens", url::quote(player_id, ""));
}

Result<json> fetch_json(const Options& options, std::string_view function, bool empty_ok) {
    const std::string where = address(options, function);
    // With --test or empty_ok the frame is told never to apply its check for empty answers;
    // otherwise it applies the one for empty containers.
    const bool take_empty = options.TEST || empty_ok;
    auto answer = api::ask(options, {.url = where,
                                     .empty = take_empty ? api::Empty::Never : api::Empty::Container,
                                     .header = {url::api_key(options.TOKEN.value_or(""), API_KEY_HEADER)}});
    if (!answer.ok) return fail(std::move(answer.error));
    // Test output returns before the step that turns an empty container into a list, so it has to
    // be an array itself, even when empty.
    if (options.TEST) return listed(ok(std::move(answer.value.json)), "the --test output");
    // Callers can rely on an array: an empty object is turned into an empty list here instead of
    // failing the check in listed.
    if (api::empty(api::Empty::Container, answer.value.json)) return ok(json::array());
    return listed(ok(std::move(answer.value.json)), where);
}

json set_player_defaults(json player) { return with_defaults(std::move(player), PLAYER_ATTRIBUTES); }

json set_screen_defaults(json screen) { return with_defaults(std::move(screen), SCREEN_ATTRIBUTES); }

// Gives seconds since the epoch: "1970-01-02T00:00:10Z" is one day and ten seconds, 86410.
double parse_time(std::string_view text) {
    // A time without a zone, or with an offset such as "+02:00", is refused, as reading it as UTC
    // would shift the age by hours.
    if (!text.ends_with('Z') && !text.ends_with('z'))
        throw std::invalid_argument(fmt::format("time data \"{}\" does not match format \"%Y-%m-%dT%H:%M:%SZ\"",
                                                txt::printable(text)));
    // A dot means that fractions of a second follow, and these need a pattern of their own.
    const std::string_view pattern = text.find('.') == std::string_view::npos ? "%Y-%m-%dT%H:%M:%SZ"
                                                                              : "%Y-%m-%dT%H:%M:%S.%fZ";
    // The calendar difference from the epoch counts every day as 86400
    // seconds, which is what UTC does: no local zone comes into it.
    return time::timestr2datetime(text, pattern) - time::DateTime{1970, 1, 1};
}

// Works on the text alone, without parsing, so it cannot fail on a malformed time:
// "2024-01-02T03:04:05Z" becomes "2024-01-02 03:04:05".
std::string show_time(std::string_view text) {
    std::string shown(text);
    if (shown.ends_with('Z')) shown.pop_back();
    if (const auto t = shown.find('T'); t != std::string::npos) shown[t] = ' ';
    return shown;
}

// The absolute difference keeps the age from going negative when the server's clock is ahead: a
// time 30 seconds in the future has an age of 30. A text parse_time refuses throws here too, and
// so in moment.
double age(std::string_view text, double now) { return std::fabs(now - parse_time(text)); }

std::string moment(std::string_view text, double now) {
    return fmt::format("{} ({} ago)", show_time(text), human::seconds2human(age(text, now)));
}

void add_filter_options(argparse::Parser& parser, Filter& filter, std::string_view warn_help) {
    parser.option({"--box-id"}, &filter.BOX_ID,
                  "Only players whose box ID matches this regular expression (searched, case ignored).");
    parser.append({"--box-state"}, &filter.BOX_STATE,
                  "Only players in this box state (adds to the default). Can be given multiple times. "
                  "Default: activated")
        .choices(box_states());
    parser.option({"--custom-id"}, &filter.CUSTOM_ID,
                  "Only players whose custom ID matches this regular expression (searched, case ignored).");
    parser.append({"--is-installed"}, &filter.IS_INSTALLED,
                  "Only installed players (\"yes\") or players not installed (\"no\"). Can be given multiple times.")
        .choices({"yes", "no"});
    parser.append({"--is-licensed"}, &filter.IS_LICENSED,
                  "Only licensed players (\"yes\") or unlicensed players (\"no\"). Can be given multiple times.")
        .choices({"yes", "no"});
    parser.flag({"--lengthy"}, &filter.LENGTHY, "Extended reporting.");
    parser.append({"--transfer-status"}, &filter.TRANSFER_STATUS,
                  "Only players with this transfer status. Can be given multiple times.")
        .choices({"complete", "overdue", "pending"});
    // The caller words what the threshold applies to; the default and its unit are added here.
    parser.option({"-w", "--warning"}, &filter.WARN,
                  fmt::format("{} Default: {} (hours)", warn_help, DEFAULT_WARN));
}

Result<Compiled> compile(const Filter& filter) {
    Compiled compiled;
    // Keeps a pointer, not a copy, so the Filter must outlive the Compiled and stay in place.
    compiled.filter = &filter;
    for (auto [expression, regex] :
         {std::pair{&filter.BOX_ID, &compiled.box_id}, std::pair{&filter.CUSTOM_ID, &compiled.custom_id}}) {
        // An option not given leaves its regex unset, which keep takes as no condition. The first
        // invalid expression ends the whole call with an error.
        if (!*expression) continue;
        auto made = txt::compile_regex(**expression, {}, {.ignore_case = true});
        if (!made.ok)
            return fail(fmt::format("Invalid regex \"{}\": {}", txt::printable(**expression),
                                    txt::regex_error(**expression, {.ignore_case = true})));
        *regex = std::move(made.value);
    }
    return ok(std::move(compiled));
}

// Nothing but a JSON true counts: null, 1, the text "true" and an absent attribute are all false,
// so such a player passes a "no" filter.
bool is_true(const json& record, std::string_view name) {
    const auto it = record.find(name);
    return it != record.end() && it->is_boolean() && it->get<bool>();
}

// All conditions have to hold. A player without a box ID or custom ID is dropped once the matching
// regex is given, and kept by that condition otherwise.
bool keep(const Compiled& compiled, const json& player) {
    const Filter& filter = *compiled.filter;
    if (compiled.box_id) {
        const auto box_id = text_of(player, "BoxId");
        if (!box_id || !compiled.box_id.found_in(*box_id)) return false;
    }
    // Unlike the transfer status below, this list is not skipped when empty: an empty BOX_STATE
    // would reject all players, so the filter depends on its default state.
    if (!in_list(filter.BOX_STATE, text_of(player, "BoxState"))) return false;
    if (compiled.custom_id) {
        const auto custom_id = text_of(player, "CustomId");
        if (!custom_id || !compiled.custom_id.found_in(*custom_id)) return false;
    }
    if (!passes_yes_no(filter.IS_INSTALLED, is_true(player, "IsInstalled"))) return false;
    if (!passes_yes_no(filter.IS_LICENSED, is_true(player, "IsLicensed"))) return false;
    if (!filter.TRANSFER_STATUS.empty() && !in_list(filter.TRANSFER_STATUS, text_of(player, "TransferStatus")))
        return false;
    return true;
}

std::string summary(const Filter& filter) {
    std::vector<std::string> parts;
    if (filter.BOX_ID) parts.push_back("--box-id=" + *filter.BOX_ID);
    // The box state is shown in any case because keep applies it in any case; the other conditions
    // appear once they are given, as in "Filter: --box-state=['activated'],
    // --is-installed=['yes']".
    parts.push_back("--box-state=" + list_text(filter.BOX_STATE));
    if (filter.CUSTOM_ID) parts.push_back("--custom-id=" + *filter.CUSTOM_ID);
    if (!filter.IS_INSTALLED.empty()) parts.push_back("--is-installed=" + list_text(filter.IS_INSTALLED));
    if (!filter.IS_LICENSED.empty()) parts.push_back("--is-licensed=" + list_text(filter.IS_LICENSED));
    std::string text = "Filter: ";
    for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + txt::printable(parts[i]);
    return text;
}

void add_row(Listing& listing, json row) {
    // The limit is tested before adding, so a list that is exactly full is not yet truncated: with
    // max_rows 2 the third call drops its row and sets the flag.
    if (listing.rows.size() >= listing.max_rows) {
        listing.truncated = true;
        return;
    }
    listing.rows.push_back(std::move(row));
}

std::string report(const Filter& filter, Listing& listing, const Columns& lengthy, const Columns& brief) {
    std::string text = summary(filter) + "\n\n";
    if (listing.truncated)
        text += fmt::format("Attention: Table below is truncated, showing first {} items.\n", listing.max_rows);
    // Without rows the text ends after the summary, and no bare table header is printed.
    if (listing.rows.empty()) return text;
    // Both column sets draw on the same rows, so a row needs the keys of whichever set --lengthy
    // selects.
    const Columns& shown = filter.LENGTHY ? lengthy : brief;
    return text + base::get_table(listing.rows, shown.keys, shown.header);
}

}  // namespace lib::grassfish
