/*
 * Checks the complete output and exit code of pbx-jvm-heap for limited and unlimited pools and for
 * answers it cannot judge. Byte items that two rows share are built first, then a table pairs the
 * arguments with the expected text, and each row goes to harness::check_case().
 */
#include <gtest/gtest.h>

#include <string>

#include "testing/run.hpp"

namespace {

TEST(PbxJvmHeap, WholeOutput) {
    // 536870912 bytes are 512 MiB, and the used bytes are 80 % of them, rounded down. The items
    // carry no thresholds, so rows with different --warning and --critical can share them.
    const std::string limited_bytes =
        "'heap-used'=429496729B;;;0;536870912 'heap-max'=536870912B;;;0;536870912 ";
    // Exactly half of the maximum is used, hence 50.0 %. These are the last items of the output,
    // so the line break is part of them.
    const std::string limited_non_heap_bytes =
        "'non-heap-used'=67108864B;;;0;134217728 'non-heap-max'=134217728B;;;0;134217728\n";
    // In the second row 50.0 % meets a critical threshold of 50, which shows that the threshold
    // itself counts. In the unlimited row the heap keeps its [CRITICAL] marker while --always-ok
    // turns the exit code to 0.
    const harness::Case cases[] = {
        // 79.99999989 % rounds to 80.0, which is at the warning threshold;
        // the state is the worse of the pools'.
        {"heap warns, non-heap is fine", harness::canned("pbx-jvm-heap", "limited"),
         "Heap used: 80.0% (409.6MiB of 512.0MiB) [WARNING], Non-Heap used: 50.0% (64.0MiB of 128.0MiB)"
         "|'heap-used-percent'=80.0%;80;90;0;100 " + limited_bytes +
             "'non-heap-used-percent'=50.0%;80;90;0;100 " + limited_non_heap_bytes,
         1},
        {"both critical", harness::canned("pbx-jvm-heap", "limited", {"--warning", "10", "--critical", "50"}),
         "Heap used: 80.0% (409.6MiB of 512.0MiB) [CRITICAL], Non-Heap used: 50.0% (64.0MiB of 128.0MiB) "
         "[CRITICAL]|'heap-used-percent'=80.0%;10;50;0;100 " + limited_bytes +
             "'non-heap-used-percent'=50.0%;10;50;0;100 " + limited_non_heap_bytes,
         2},
        {"unlimited non-heap", harness::canned("pbx-jvm-heap", "unlimited", {"--always-ok"}),
         "Heap used: 90.0% (921.6MiB of 1.0GiB) [CRITICAL], Non-Heap used: 95.4MiB (unlimited memory "
         "usage allowed) (always ok)|'heap-used-percent'=90.0%;80;90;0;100 "
         "'heap-used'=966367641B;;;0;1073741824 'heap-max'=1073741824B;;;0;1073741824 "
         "'non-heap-used'=100000000B;;;0;\n",
         0},
        {"section missing", {"--test", "<<<starface>>>,,0"}, "The PBX's answer has no section \"starface_java\".\n",
         3},
        {"no memory line", {"--test", "<<<starface_java>>>\njava_version 17,,0"},
         "The PBX's answer has no \"java_heap_memory\" or \"java_non_heap_memory\" line in section "
         "\"starface_java\".\n",
         3},
        {"a maximum of 0", harness::canned("pbx-jvm-heap", "zero-max"),
         "The PBX reports a maximum of 0 bytes for the Java VM's Heap memory, so its usage cannot be "
         "computed.\n",
         3},
        {"no used/max pair", harness::canned("pbx-jvm-heap", "no-slash"),
         "std::invalid_argument: Expected \"used/max\" bytes in \"java_heap_memory 1024\"\n", 3},
    };
    for (const auto& c : cases) harness::check_case("pbx-jvm-heap", c);
}

}  // namespace
