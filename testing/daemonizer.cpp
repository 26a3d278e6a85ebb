// A program that daemonizes itself the way C daemons do, for the tests of
// what a run leaves: it works on a processor for a while (its start-up),
// then calls daemon(3) (fork, the parent exits at once, the child starts a
// session of its own) and runs the given program as the daemon.
//   daemonizer <milliseconds of start-up work> <program> [arguments]
#include <time.h>
#include <unistd.h>

#include <cstdlib>

namespace {

double processor_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    const double work = std::atof(argv[1]) / 1000;
    const double begun = processor_seconds();
    while (processor_seconds() - begun < work) {
    }
    if (daemon(0, 0) != 0) return 1;
    execv(argv[2], argv + 2);
    return 127;
}
