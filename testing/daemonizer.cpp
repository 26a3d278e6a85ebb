// A program that daemonizes itself the way C daemons do, for the tests of
// what a run leaves: its start-up takes a while (work on a processor, a
// sleep, or a wait for a worker thread that sleeps), then it calls
// daemon(3) (fork, the parent exits at once, the child starts a session of
// its own) and runs the given program as the daemon.
//   daemonizer <work|sleep|thread>:<milliseconds> <program> [arguments]
//   daemonizer <milliseconds of work> <program> [arguments]
#include <pthread.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

namespace {

double processor_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

void nap(double seconds) {
    timespec ts{static_cast<time_t>(seconds), static_cast<long>((seconds - double(time_t(seconds))) * 1e9)};
    while (nanosleep(&ts, &ts) != 0) {
    }
}

void* worker(void* seconds) {
    nap(*static_cast<double*>(seconds));
    return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    // "<how>:<milliseconds>", or the milliseconds of work alone.
    const std::string_view start = argv[1];
    const std::size_t colon = start.find(':');
    const std::string_view how = colon == std::string_view::npos ? "work" : start.substr(0, colon);
    double seconds = std::atof(argv[1] + (colon == std::string_view::npos ? 0 : colon + 1)) / 1000;
    if (how == "sleep") {
        nap(seconds);
    } else if (how == "thread") {
        pthread_t thread;
        if (pthread_create(&thread, nullptr, worker, &seconds) != 0) return 1;
        pthread_join(thread, nullptr);
    } else {
        const double begun = processor_seconds();
        while (processor_seconds() - begun < seconds) {
        }
    }
    if (daemon(0, 0) != 0) return 1;
    execv(argv[2], argv + 2);
    return 127;
}
