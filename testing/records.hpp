// Ordinary status records, as the decoding tests and bench/decode-memory
// read them: 13 fields each (ids, names, dates, a null, yes/no values, a
// float), written as APIs write them (", " and ": " between), 344 bytes a
// record.
#pragma once

#include <string>

#include <fmt/format.h>

namespace harness {

// A JSON list of `count` status records.
inline std::string status_records(int count) {
    std::string list = "[";
    for (int i = 0; i < count; ++i)
        list += fmt::format(
            "{}{{\"id\": \"cmp{:09}\", \"page_id\": \"xyz123abc456\", \"group_id\": \"grp{:05}\", "
            "\"name\": \"Component {}\", \"status\": \"operational\", \"description\": null, "
            "\"created_at\": \"2024-03-21T09:30:00.000Z\", \"updated_at\": \"2024-03-21T09:30:00.000Z\", "
            "\"start_date\": \"2024-03-21\", \"position\": {}, \"showcase\": false, "
            "\"only_show_if_degraded\": {}, \"uptime\": {}}}",
            i ? ", " : "", i, i % 97, i, i % 50, i % 2 == 0 ? "true" : "false", 99.5 + (i % 500) / 1000.0);
    return list + "]";
}

}  // namespace harness
