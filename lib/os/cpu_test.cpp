#include "lib/os/cpu.hpp"

#include <gtest/gtest.h>

#include <time.h>

#include <cmath>
#include <string>
#include <string_view>

#include "testing/run.hpp"

namespace {

namespace cpu = lib::cpu;

const std::string TREE = harness::source_dir() + "/lib/os/fixtures/proc-tree";

TEST(CpuStat, ReadsTheKernelsFile) {
    lib::procfs::Source source({TREE});
    // The text is a temporary that lives until the end of this statement. That is enough, because
    // a Stat holds numbers and no views into the text.
    auto stat = cpu::parse_stat(source.read("/proc/stat").value);
    ASSERT_TRUE(stat.ok) << stat.error;
    const cpu::Times& t = stat.value.times;
    EXPECT_EQ(t.user, 10132153u);
    EXPECT_EQ(t.nice, 290696u);
    EXPECT_EQ(t.system, 3084719u);
    EXPECT_EQ(t.idle, 46828483u);
    EXPECT_EQ(t.iowait, 16683u);
    EXPECT_EQ(t.irq, 0u);
    EXPECT_EQ(t.softirq, 25195u);
    EXPECT_EQ(t.steal, 0u);
    EXPECT_EQ(t.guest, 175628u);
    EXPECT_EQ(t.guest_nice, 0u);
    EXPECT_EQ(stat.value.processors, 2u);
    // The counters are optionals, and an empty one equals no number, so these comparisons also
    // prove that the lines were found.
    EXPECT_EQ(stat.value.ctx_switches, 1990473u);
    EXPECT_EQ(stat.value.interrupts, 199292250u);
    EXPECT_EQ(stat.value.soft_interrupts, 183433u);
    EXPECT_EQ(stat.value.boot_time, 1062191376u);
}

// Seven columns end at softirq, so steal and guest keep their 0. Counters whose lines are absent
// stay empty, which a caller can tell apart from a count of 0.
TEST(CpuStat, OlderKernelsWriteFewerClassesAndCounters) {
    auto stat = cpu::parse_stat("cpu 1 2 3 4 5 6 7\ncpu0 1 2 3 4 5 6 7\n");
    ASSERT_TRUE(stat.ok) << stat.error;
    EXPECT_EQ(stat.value.times.softirq, 7u);
    EXPECT_EQ(stat.value.times.steal, 0u);
    EXPECT_EQ(stat.value.times.guest, 0u);
    EXPECT_FALSE(stat.value.ctx_switches);
    EXPECT_FALSE(stat.value.interrupts);
    EXPECT_FALSE(stat.value.soft_interrupts);

    // Four numbers are the fewest accepted, and the last line needs no newline. Without a "cpu<n>"
    // line the processor count is 0.
    auto four = cpu::parse_stat("cpu 1 2 3 4");
    ASSERT_TRUE(four.ok) << four.error;
    EXPECT_EQ(four.value.times.idle, 4u);
    EXPECT_EQ(four.value.processors, 0u);
}

TEST(CpuStat, MalformedContentIsAnErrorQuotingIt) {
    // The second case has a processor line and a valid counter but still fails for want of the
    // summary line. In the last two the "cpu" line is good, so the error must come from the
    // counter line after it.
    const std::pair<const char*, const char*> cases[] = {
        {"", "Cannot read /proc/stat: it has no \"cpu\" line"},
        {"cpu0 1 2 3 4\nctxt 5\n", "Cannot read /proc/stat: it has no \"cpu\" line"},
        {"cpu 1 2 3\n", "Cannot read the line \"cpu 1 2 3\" of /proc/stat: fewer than four processor times"},
        {"cpu 1 2 x 4\n", "Cannot read the line \"cpu 1 2 x 4\" of /proc/stat: \"x\" is no number"},
        {"cpu 1 2 3 -4\n", "Cannot read the line \"cpu 1 2 3 -4\" of /proc/stat: \"-4\" is no number"},
        {"cpu 1 2 3 4\nctxt\n", "Cannot read the line \"ctxt\" of /proc/stat: no count after \"ctxt\""},
        {"cpu 1 2 3 4\nintr many\n",
         "Cannot read the line \"intr many\" of /proc/stat: no count after \"intr\""},
    };
    for (const auto& [text, error] : cases) {
        auto stat = cpu::parse_stat(text);
        EXPECT_FALSE(stat.ok) << text;
        EXPECT_EQ(stat.error, error);
    }
}

TEST(CpuPercent, SharesOfTheTimeThatPassed) {
    cpu::Times before{.user = 1000, .nice = 10, .system = 500, .idle = 9000, .guest = 100};
    // 1000 ticks passed: user 300 (of which guest 100), nice 100 (of which
    // guest_nice 50), system 100, idle 400, iowait 50, irq 10, softirq 20,
    // steal 20. Guest time is not counted twice.
    cpu::Times after{.user = 1300, .nice = 110, .system = 600, .idle = 9400, .iowait = 50,
                     .irq = 10, .softirq = 20, .steal = 20, .guest = 200, .guest_nice = 50};
    // With 1000 ticks in total the scale is 0.1, so 300 user ticks give 30.0. The eight classes
    // from user to steal add up to 100, with guest and guest_nice on top.
    const cpu::Percent p = cpu::times_percent(before, after);
    EXPECT_EQ(p.user, 30.0);
    EXPECT_EQ(p.nice, 10.0);
    EXPECT_EQ(p.system, 10.0);
    EXPECT_EQ(p.idle, 40.0);
    EXPECT_EQ(p.iowait, 5.0);
    EXPECT_EQ(p.irq, 1.0);
    EXPECT_EQ(p.softirq, 2.0);
    EXPECT_EQ(p.steal, 2.0);
    EXPECT_EQ(p.guest, 10.0);
    EXPECT_EQ(p.guest_nice, 5.0);
}

TEST(CpuPercent, RoundedToOneDecimalAndNeverNegative) {
    // 1/3 of the time each; idle went backwards (a counter that was reset).
    cpu::Times before{.user = 0, .system = 0, .idle = 500, .iowait = 0};
    // The drop of idle from 500 to 100 counts as 0 in the total as well, which leaves 3 ticks. One
    // tick of 3 is 33.33, rounded to 33.3; the rounded shares then add up to 99.9, not 100.
    cpu::Times after{.user = 1, .system = 1, .idle = 100, .iowait = 1};
    const cpu::Percent p = cpu::times_percent(before, after);
    EXPECT_EQ(p.user, 33.3);
    EXPECT_EQ(p.system, 33.3);
    EXPECT_EQ(p.iowait, 33.3);
    EXPECT_EQ(p.idle, 0.0);

    // The same reading on both sides means that no time passed, the case in which the total is 0
    // and nothing may be divided by it.
    const cpu::Percent none = cpu::times_percent(after, after);
    EXPECT_EQ(none.user, 0.0);
    EXPECT_EQ(none.idle, 0.0);
}

// A fixture tree needs no pause between its samples.
void never_sleep(double, std::string_view what) { ADD_FAILURE() << "a pause for " << what; }

// The live system's pause, named as the run's deadline would name it.
std::string slept_for;
// The whole pause goes into the nanosecond field, which must stay below 1e9, so this serves pauses
// shorter than one second; 0.05 seconds become 50,000,000 nanoseconds.
void sleep(double seconds, std::string_view what) {
    slept_for = what;
    const timespec pause{0, static_cast<long>(seconds * 1e9)};
    nanosleep(&pause, nullptr);
}

TEST(CpuMeasure, BetweenTwoSamples) {
    harness::TempDir dir;
    // From the first tree to the second user grows by 600, system by 200 and idle by 200, so 1000
    // ticks passed and the shares are 60, 20 and 20.
    dir.write("0/proc/stat", "cpu  100 0 100 800 0 0 0 0 0 0\nctxt 10\nintr 20 1\nsoftirq 30 1\n");
    dir.write("1/proc/stat", "cpu  700 0 300 1000 0 0 0 0 0 0\nctxt 11\nintr 22 1\nsoftirq 33 1\n");
    lib::procfs::Source source({dir.path() + "/0", dir.path() + "/1"});
    // The interval of ten seconds must not be slept through here: never_sleep records a failure if
    // the source calls it.
    auto m = cpu::measure(source, std::chrono::seconds(10), never_sleep);
    ASSERT_TRUE(m.ok) << m.error;
    EXPECT_EQ(m.value.percent.user, 60.0);
    EXPECT_EQ(m.value.percent.system, 20.0);
    EXPECT_EQ(m.value.percent.idle, 20.0);
    // The first sample has 10 and 30 for these two counters, so 11 and 33 show that the result
    // carries the second reading.
    EXPECT_EQ(m.value.stat.ctx_switches, 11u);
    EXPECT_EQ(m.value.stat.soft_interrupts, 33u);

    lib::procfs::Source live;
    auto real = cpu::measure(live, std::chrono::milliseconds(50), sleep);
    ASSERT_TRUE(real.ok) << real.error;
    const cpu::Percent& p = real.value.percent;
    // guest and guest_nice stay out of the sum, since user and nice already contain them.
    const double sum = p.user + p.nice + p.system + p.idle + p.iowait + p.irq + p.softirq + p.steal;
    // Rounding to one decimal moves a share by at most 0.05, so eight of them are off by at most
    // 0.4 together, within the 0.5 allowed.
    EXPECT_NEAR(sum, 100.0, 0.5);  // every class rounded on its own
    EXPECT_GT(real.value.stat.processors, 0u);
    EXPECT_EQ(slept_for, "the next sample of /proc/stat");
}

// The first sample parses and the second has no "cpu" line, so that error comes from the second
// read. With the missing root the first read already fails, and its message reaches the caller
// unchanged.
TEST(CpuMeasure, FailuresOfEitherSample) {
    harness::TempDir dir;
    dir.write("0/proc/stat", "cpu  100 0 100 800\n");
    dir.write("1/proc/stat", "garbage\n");
    lib::procfs::Source source({dir.path() + "/0", dir.path() + "/1"});
    auto m = cpu::measure(source, std::chrono::seconds(0), never_sleep);
    EXPECT_EQ(m.error, "Cannot read /proc/stat: it has no \"cpu\" line");
    lib::procfs::Source missing({dir.path() + "/none"});
    EXPECT_EQ(cpu::measure(missing, std::chrono::seconds(0), never_sleep).error,
              "Cannot read " + dir.path() + "/none/proc/stat: No such file or directory");
}

}  // namespace
