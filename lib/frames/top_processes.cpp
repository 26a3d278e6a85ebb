/*
 * Builds the "Top N" text that ranks processes by resource use. walk_top passes each process to
 * the caller's function, adds the figures it returns to a Sums under the process name, and hands
 * that to top(), which sorts and prints. A Listing supplies what differs between resources, namely
 * the header, the sort key and the entry format, so top() itself knows none of them. A caller with
 * a walk of its own can fill a Sums and call top() directly.
 */
#include "lib/frames/top_processes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "lib/core/human.hpp"
#include "lib/core/numbers.hpp"
#include "lib/core/txt.hpp"

namespace lib::top_processes {

void Sums::add(std::string_view name, Figures figures) {
    // try_emplace stores the next free position only for a new name; for a known one it leaves the
    // index alone and returns the existing entry. Entries are never removed or reordered, so
    // positions stay valid while the vector grows, which pointers into it would not.
    auto [it, inserted] = index_.try_emplace(std::string(name), entries_.size());
    if (inserted) {
        entries_.emplace_back(it->first, figures);
        return;
    }
    Figures& sum = entries_[it->second].second;
    sum.first += figures.first;
    sum.second += figures.second;
}

namespace {

double first(const Figures& f) { return f.first; }
double both(const Figures& f) { return f.first + f.second; }

std::string cpu_time(const Figures& f) { return human::seconds2human(f.first); }
// Here first is the percentage and second the bytes, so the text shows them in reverse order.
std::string memory(const Figures& f) {
    return fmt::format("{} ({:.1f}%)", human::bytes2human(f.second), f.first);
}
std::string swap(const Figures& f) { return human::bytes2human(f.first); }
std::string descriptors(const Figures& f) {
    return fmt::format("{} FD", base::num2str(static_cast<long long>(f.first)));
}
std::string io(const Figures& f) {
    return fmt::format("{}/{} (r/w)", human::bytes2human(f.first), human::bytes2human(f.second));
}

}  // namespace

const Listing CPU_TIME{"processes using the most cpu time:", first, cpu_time};
const Listing MEMORY{"most memory consuming processes:", first, memory};
const Listing SWAP{"processes that use the most swap space:", first, swap};
const Listing FILE_DESCRIPTORS{"processes opening file descriptors:", first, descriptors};
const Listing IO{"processes that generate the most I/O traffic:", both, io};

std::string top(const Sums& sums, long long n, const Listing& listing) {
    std::string text = fmt::format("\nTop {} {}\n", n, listing.header);
    // This return has to precede the cast below: -1 as a size_t would be huge and list every name.
    if (n <= 0) return text;
    const auto& entries = sums.entries();
    // Positions are sorted in place of the entries, which are const here and need no copy.
    std::vector<std::size_t> order(entries.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    const auto shown = std::min<std::size_t>(order.size(), static_cast<std::size_t>(n));
    // A stable order of the largest first, so equal sums stay in walk order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return listing.key(entries[a].second) > listing.key(entries[b].second);
    });
    for (std::size_t rank = 0; rank < shown; ++rank) {
        const auto& [name, figures] = entries[order[rank]];
        text += fmt::format("{}. {}: {}\n", rank + 1, txt::printable(name), listing.format(figures));
    }
    return text;
}

Result<std::string> walk_top(
    procfs::Source& source, long long n, unsigned fields, const Listing& listing,
    const std::function<std::optional<Figures>(const process::Process&)>& figures) {
    Sums sums;
    // With no entries to show, top() prints just the header from the empty sums, so reading the
    // processes would be wasted.
    if (n > 0) {
        auto processes = process::walk(source, fields);
        if (!processes.ok) return fail(std::move(processes.error));
        for (const auto& p : processes.value)
            if (auto f = figures(p)) sums.add(p.name, *f);
    }
    return ok(top(sums, n, listing));
}

// `options` arrives by value holding the defaults; the help texts quote them before parse()
// overwrites the fields.
Options parse_args(int argc, char** argv, const char* description, const char* version, Options options,
                   std::string_view what, std::string_view listed) {
    argparse::Parser parser(description, version);
    parser.flag({"--always-ok"}, &options.ALWAYS_OK, "Always returns OK.");
    parser.option({"-c", "--critical"}, &options.CRIT,
                  fmt::format("Set the critical threshold for {}, in percent. Default: {}", what,
                              options.CRIT));
    parser.option({"--top"}, &options.TOP,
                  fmt::format("Number of entries in the list of the processes that {}. "
                              "Default: {}",
                              listed, options.TOP));
    parser.option({"-w", "--warning"}, &options.WARN,
                  fmt::format("Set the warning threshold for {}, in percent. Default: {}", what,
                              options.WARN));
    parser.parse(argc, argv);
    return options;
}

}  // namespace lib::top_processes
