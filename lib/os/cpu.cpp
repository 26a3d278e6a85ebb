/*
 * Turns the text of /proc/stat into counters and the difference between two such readings into
 * percentages. parse_stat goes through the text line by line and fills a Stat, and read_stat feeds
 * it from a Source. measure takes one reading, waits, moves the source to its next sample, takes a
 * second reading and passes both sets of times to times_percent. No state is kept here between
 * calls; the position among the samples belongs to the Source. The first error met, from reading
 * or parsing, ends the work and is handed to the caller.
 */
#include "lib/os/cpu.hpp"

#include <vector>

#include <fmt/format.h>

#include "lib/core/numbers.hpp"

namespace lib::cpu {

namespace {

// The first number after the line's name ("intr 123 0 4 ..." gives 123).
Result<std::uint64_t> first_number(std::string_view line, const std::vector<std::string_view>& words) {
    // A missing second word and one that does not parse end in the same error below. The caller
    // has already skipped lines without words, so words[0] exists there.
    if (words.size() >= 2)
        if (auto v = procfs::to_u64(words[1])) return ok(*v);
    return fail(fmt::format("Cannot read the line \"{}\" of /proc/stat: no count after \"{}\"",
                            line, words[0]));
}

// The length check keeps the summary line "cpu" out, and the digit check rejects a word such as
// "cpux"; "cpu0" and "cpu12" pass.
bool is_processor_line(std::string_view word) {
    if (word.size() < 4 || word.substr(0, 3) != "cpu") return false;
    for (char c : word.substr(3))
        if (c < '0' || c > '9') return false;
    return true;
}

double share(std::uint64_t before, std::uint64_t after, double scale) {
    // The counters are unsigned, so subtracting a larger earlier value would wrap to a huge
    // number; a counter that went backwards gives 0 instead.
    const std::uint64_t delta = after > before ? after - before : 0;
    const double value = lib::base::round1(static_cast<double>(delta) * scale);
    // Guest time is not part of the total behind the scale, so its share can pass 100 when user or
    // nice went backwards: 50 guest ticks against a total of 10 would give 500.
    return value > 100.0 ? 100.0 : value;
}

}  // namespace

Result<Stat> parse_stat(std::string_view text) {
    Stat stat;
    bool have_times = false;
    std::vector<std::string_view> words;
    while (!text.empty()) {
        const std::string_view line = procfs::next_line(text);
        procfs::split_words(line, words, 12);
        if (words.empty()) continue;
        const std::string_view name = words[0];
        if (name == "cpu") {
            // The order of these pointers is the order of the columns on the "cpu" line, so word i
            // belongs to fields[i - 1].
            std::uint64_t* fields[] = {&stat.times.user,  &stat.times.nice,       &stat.times.system,
                                       &stat.times.idle,  &stat.times.iowait,     &stat.times.irq,
                                       &stat.times.softirq, &stat.times.steal,    &stat.times.guest,
                                       &stat.times.guest_nice};
            if (words.size() < 5)
                return fail(fmt::format(
                    "Cannot read the line \"{}\" of /proc/stat: fewer than four processor times",
                    line));
            // The loop ends at the shorter of the line and the table: columns that are absent
            // leave their class at 0, and numbers after the tenth are ignored.
            for (std::size_t i = 1; i < words.size() && i <= std::size(fields); ++i) {
                auto v = procfs::to_u64(words[i]);
                if (!v)
                    return fail(fmt::format("Cannot read the line \"{}\" of /proc/stat: \"{}\" is no "
                                            "number",
                                            line, words[i]));
                *fields[i - 1] = *v;
            }
            have_times = true;
        } else if (is_processor_line(name)) {
            ++stat.processors;
        } else if (name == "ctxt" || name == "intr" || name == "softirq" || name == "btime") {
            auto v = first_number(line, words);
            if (!v.ok) return fail(std::move(v.error));
            if (name == "ctxt")
                stat.ctx_switches = v.value;
            else if (name == "intr")
                stat.interrupts = v.value;
            else if (name == "softirq")
                stat.soft_interrupts = v.value;
            else
                stat.boot_time = v.value;
        }
    }
    // Lines such as "cpu0" do not set the flag, so a text with per-processor lines but no summary
    // line fails here.
    if (!have_times) return fail(std::string("Cannot read /proc/stat: it has no \"cpu\" line"));
    return ok(stat);
}

Percent times_percent(const Times& before, const Times& after) {
    auto delta = [](std::uint64_t b, std::uint64_t a) { return a > b ? a - b : 0; };
    const std::uint64_t total =
        delta(before.user, after.user) + delta(before.nice, after.nice) +
        delta(before.system, after.system) + delta(before.idle, after.idle) +
        delta(before.iowait, after.iowait) + delta(before.irq, after.irq) +
        delta(before.softirq, after.softirq) + delta(before.steal, after.steal);
    Percent p;
    // Two equal readings give a total of 0; returning the zeroed Percent avoids dividing by it.
    if (total == 0) return p;
    const double scale = 100.0 / static_cast<double>(total);
    p.user = share(before.user, after.user, scale);
    p.nice = share(before.nice, after.nice, scale);
    p.system = share(before.system, after.system, scale);
    p.idle = share(before.idle, after.idle, scale);
    p.iowait = share(before.iowait, after.iowait, scale);
    p.irq = share(before.irq, after.irq, scale);
    p.softirq = share(before.softirq, after.softirq, scale);
    p.steal = share(before.steal, after.steal, scale);
    // The guest classes use the same scale although their ticks were left out of the total: of
    // 1000 ticks with 300 user, 100 of them guest, user is 30.0 and guest 10.0.
    p.guest = share(before.guest, after.guest, scale);
    p.guest_nice = share(before.guest_nice, after.guest_nice, scale);
    return p;
}

Result<Stat> read_stat(procfs::Source& source) {
    auto text = source.read("/proc/stat");
    if (!text.ok) return fail(std::move(text.error));
    return parse_stat(text.value);
}

Result<Measurement> measure(procfs::Source& source, std::chrono::milliseconds interval,
                            procfs::Source::Sleep sleep) {
    auto before = read_stat(source);
    if (!before.ok) return fail(std::move(before.error));
    source.wait(interval, "the next sample of /proc/stat", sleep);
    // The source has to move on after the wait and before the second read, so that the two
    // readings come from different samples.
    source.next_sample();
    auto after = read_stat(source);
    if (!after.ok) return fail(std::move(after.error));
    return ok(Measurement{times_percent(before.value.times, after.value.times), after.value});
}

}  // namespace lib::cpu
