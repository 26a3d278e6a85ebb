// Podman is real here: Debian's podman answers `podman info` without a daemon,
// from a store of its own in the test's directory (vfs driver), with images
// imported from an empty archive and containers created but never started.
// Docker's text report comes through --test (the fixture docker-info is
// Docker 24's) and from a fake `docker` first on PATH; podman-4.3 is a
// Podman answer with fixed host facts.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/core/human.hpp"
#include "lib/core/txt.hpp"
#include "testing/fake_tools.hpp"
#include "testing/run.hpp"

namespace {

using harness::Case;

// The path becomes the first field of a --test value, which is standard output, standard error and
// return code separated by commas.
std::string fixture(const char* name) { return harness::fixture("container-engine", name); }

// The order is that of the lines in Docker's report, because read_docker appends each value as it
// meets its line; the Podman texts have a fixed order instead. The memory is computed back from
// the rounded "7.637GiB": 7.637 * 1073741824 = 8200166309.888, cut to 8200166309.
const std::string DOCKER_PERFDATA =
    "'containers'=3;;;0; 'containers_running'=3;;;0; 'containers_paused'=0;;;0; "
    "'containers_stopped'=0;;;0; 'images'=5;;;0; 'cpu'=8;;;0; 'ram'=8200166309B;;;0;\n";
// Has neither pipe nor newline, so that cases can put warnings before it and " (always ok)" after
// it. Docker's registry is shown as an address, where Podman's are counted.
const std::string DOCKER_FACTS =
    "3 Containers (3 running, 0 paused, 0 stopped), 5 Images, Storage Driver: overlay2, "
    "Logging Driver: json-file, Registry: https://index.docker.io/v1/, Docker v24.0.7, 8 CPUs, "
    "7.637GiB Memory";

// Output that parses as JSON goes to read_podman, anything else to read_docker. With --test the
// program name is fixed to "podman", which is why the report without facts is blamed on podman
// although it looks like Docker's. The return code is not looked at either, so 125 still gives OK.
// In the control character case the line is lower-cased before it is made printable, so "[2J" is
// expected as "[2j", and facts that were not found leave gaps in the message.
TEST(ContainerEngine, CannedAnswers) {
    const Case cases[] = {
        {"podman",
         {"--test", fixture("podman-4.3") + ",,0"},
         "5 Containers (2 running, 1 paused, 2 stopped), 7 Images, Storage Driver: overlay, "
         "Logging Driver: journald, 2 Registries, Podman v4.3.1, 4 CPUs, 7.6GiB Memory|"
         "'containers'=5;;;0; 'containers_paused'=1;;;0; 'containers_running'=2;;;0; "
         "'containers_stopped'=2;;;0; 'cpu'=4;;;0; 'images'=7;;;0; 'ram'=8201293824B;;;0;\n",
         0},
        {"podman's standard error and return code are not read",
         {"--test", fixture("podman-4.3") + ",Error: something,125"},
         "5 Containers (2 running, 1 paused, 2 stopped), 7 Images, Storage Driver: overlay, "
         "Logging Driver: journald, 2 Registries, Podman v4.3.1, 4 CPUs, 7.6GiB Memory|"
         "'containers'=5;;;0; 'containers_paused'=1;;;0; 'containers_running'=2;;;0; "
         "'containers_stopped'=2;;;0; 'cpu'=4;;;0; 'images'=7;;;0; 'ram'=8201293824B;;;0;\n",
         0},
        {"docker", {"--test", fixture("docker-info") + ",,0"}, DOCKER_FACTS + "|" + DOCKER_PERFDATA, 0},
        {"docker with a warning",
         {"--test", fixture("docker-info") + ",WARNING: No swap limit support,0"},
         "WARNING: No swap limit support, " + DOCKER_FACTS + "|" + DOCKER_PERFDATA,
         1},
        {"docker with warnings and an error, errors first",
         {"--test", fixture("docker-info") +
                        ",WARNING: No swap limit support\nerror: daemon on fire\n"
                        "WARNING: bridge-nf-call-iptables is disabled\n,0",
          "--always-ok"},
         "error: daemon on fire, WARNING: No swap limit support, WARNING: bridge-nf-call-iptables "
         "is disabled, " +
             DOCKER_FACTS + " (always ok)|" + DOCKER_PERFDATA,
         0},
        {"control characters of the engine shown visibly",
         {"--test", "Client:\n Server Version: 24\x1b[2J\n,WARNING: swap\x07 off,0"},
         "WARNING: swap\\x07 off, , Docker v24\\x1b[2j,  CPUs,  Memory\n",
         1},
        {"a docker report without the facts",
         {"--test", "Client:\n Context:    default\n,,0"},
         "The command \"podman\" returned nothing we recognise: \"Client:\\n Context:    default\".\n",
         3},
        {"a podman answer nested too deep",
         {"--test", std::string(101, '[') + std::string(101, ']') + ",,0"},
         "lib::jsonpath::TooDeep: JSON nested deeper than 100 levels\n",
         3},
        {"a podman answer without a field",
         {"--test", R"({"store": {"containerStore": {"number": 1}}},,0)"},
         "lib::jsonpath::Missing: missing \"store.containerStore.paused\" in the answer\n",
         3},
    };
    for (const auto& c : cases) harness::check_case("container-engine", c);

    // This answer goes through a file because its commas would split an inline --test value into
    // further fields.
    const harness::TempDir dir;
    // Holds each fact that read_podman reads before host.memTotal, so the run gets as far as the
    // memory. Registries and version are read after it and can be left out.
    const std::string answer = dir.write(
        "answer",
        R"({"store": {"containerStore": {"number": 1, "paused": 0, "running": 1, "stopped": 0},)"
        R"( "imageStore": {"number": 2}, "graphDriverName": "vfs"}, "host": {"cpus": 2,)"
        R"( "eventLogger": "file", "memTotal": "lots"}})");
    harness::check_case("container-engine",
                        {"a podman answer whose memory is no number",
                         {"--test", answer + ",,0"},
                         "lib::jsonpath::WrongType: \"host.memTotal\" is no number in the answer: lots\n",
                         3});
}

// A Podman store of the test's own, so that the system's store is never
// touched; registries.conf from the system unless the test names one.
class PodmanStore {
public:
    // Graph root, run root and tmp_dir all lie below the temporary directory. The driver "vfs" and
    // the events logger "file" come back in the plugin's message as storage and logging driver, so
    // the expected texts depend on them.
    PodmanStore() {
        dir_.write("storage.conf", "[storage]\ndriver = \"vfs\"\ngraphroot = \"" + dir_.path() +
                                       "/graph\"\nrunroot = \"" + dir_.path() + "/run\"\n");
        dir_.write("containers.conf",
                   "[engine]\ntmp_dir = \"" + dir_.path() + "/tmp\"\nevents_logger = \"file\"\n");
    }
    // The list is pasted between the brackets as it is, so the caller supplies the quotes and
    // commas. From this call on, options() points podman at the new file.
    void search_registries(const std::string& list) {
        dir_.write("registries.conf", "unqualified-search-registries = [" + list + "]\n");
        registries_ = dir_.path() + "/registries.conf";
    }
    // The podman commands of the test and the plugin under test both have to run with these
    // options; otherwise they would look at different stores.
    [[nodiscard]] harness::RunOptions options() const {
        harness::RunOptions o{.env = {{"CONTAINERS_CONF", dir_.path() + "/containers.conf"},
                                      {"CONTAINERS_STORAGE_CONF", dir_.path() + "/storage.conf"}}};
        if (!registries_.empty()) o.env.emplace_back("CONTAINERS_REGISTRIES_CONF", registries_);
        return o;
    }
    // Runs podman with the store; fails the test when podman fails.
    std::string podman(const std::vector<std::string>& args) const {
        // The absolute path makes the choice of this podman independent of PATH.
        const auto r = harness::run("/usr/bin/podman", args, options());
        // ASSERT_EQ would not compile here, since it needs a function returning void. A failure is
        // recorded and the output is returned all the same.
        EXPECT_EQ(r.code, 0) << r.out << r.err;
        return r.out;
    }
    // An image of its own (from an archive holding one file named after it)
    // and `containers` containers of it, created but never started.
    void add_image(const std::string& name, int containers) const {
        // The layer directory keeps the files of earlier images, so tar is given the one name to
        // pack instead of the whole directory.
        dir_.write("layer/" + name, name);
        const std::string archive = dir_.path() + "/" + name + ".tar";
        // A failed assertion leaves add_image but not the calling test, which then goes on to its
        // next check.
        ASSERT_EQ(harness::run("/bin/tar", {"-cf", archive, "-C", dir_.path() + "/layer", name}).code, 0);
        podman({"import", "--quiet", archive, "localhost/" + name + ":1"});
        // An imported image has no command of its own, so create needs one. "/none" does not have
        // to exist because the containers are never started.
        for (int i = 0; i < containers; ++i) podman({"create", "--quiet", "localhost/" + name + ":1", "/none"});
    }

private:
    harness::TempDir dir_;
    // Empty until search_registries is called, which means the system's registries.conf applies.
    std::string registries_;
};

// One store, grown step by step; each step checks a whole run.
TEST(ContainerEngine, RealPodman) {
    // The images and containers add up over the steps, so the order of the steps matters for the
    // expected counts.
    PodmanStore store;
    // The host's facts as podman itself reports them.
    const std::string facts =
        store.podman({"info", "--format", "{{.Host.CPUs}} {{.Host.MemTotal}} {{.Version.Version}}"});
    const auto host = lib::txt::split_words(facts);
    // Guards the three index accesses below; with fewer words they would read past the end.
    ASSERT_EQ(host.size(), 3u);
    const std::string cpus(host[0]), mem(host[1]), version(host[2]);
    // The memory is kept as text: the message needs it converted to a readable size, the
    // performance data needs podman's digits unchanged.
    const std::string host_facts = ", Podman v" + version + ", " + cpus + " CPUs, " +
                                   lib::human::bytes2human(std::stod(mem)) + " Memory|";
    // Containers that were never started count as stopped, so the same number is expected for the
    // total and for "stopped". The registries come in as finished text because the noun changes
    // with the count.
    auto expected = [&](int containers, int images, const std::string& registries) {
        const std::string n = std::to_string(containers), i = std::to_string(images);
        return n + " Containers (0 running, 0 paused, " + n + " stopped), " + i +
               " Images, Storage Driver: vfs, Logging Driver: file, " + registries + host_facts +
               "'containers'=" + n + ";;;0; 'containers_paused'=0;;;0; 'containers_running'=0;;;0; " +
               "'containers_stopped'=" + n + ";;;0; 'cpu'=" + cpus + ";;;0; 'images'=" + i +
               ";;;0; 'ram'=" + mem + "B;;;0;\n";
    };

    // An absent search list counts as 0, and 0 takes the plural.
    harness::check_case("container-engine",
                        {"Debian's registries.conf, which lists no registries", {},
                         expected(0, 0, "0 Registries"), 0},
                        store.options());

    store.search_registries("\"registry.example.org\"");
    store.add_image("one", 1);
    harness::check_case("container-engine",
                        {"one registry, an image with a container", {}, expected(1, 1, "1 Registry"), 0},
                        store.options());

    // The new image adds two containers to the one from the step before, which makes three
    // containers in two images.
    store.search_registries("\"registry.example.org\", \"mirror.example.net\"");
    store.add_image("two", 2);
    harness::check_case("container-engine",
                        {"two registries, two images, three containers", {},
                         expected(3, 2, "2 Registries"), 0},
                        store.options());
}

// `docker info` from a docker alone on PATH, without podman beside it.
TEST(ContainerEngine, DockerWhenThereIsNoPodman) {
    // The arguments default to --always-ok. The first case clears them so that its warning shows
    // up as exit code 1; the second keeps them to show that a failing docker still gives 2.
    struct DockerCase {
        const char* name;
        harness::Reply reply;
        std::string out;
        int code;
        std::vector<std::string> args = {"--always-ok"};
    };
    const DockerCase cases[] = {
        {"the report and its warnings",
         {.args = {"info"}, .err = "WARNING: No swap limit support\n", .out_file = fixture("docker-info")},
         "WARNING: No swap limit support, " + DOCKER_FACTS + "|" + DOCKER_PERFDATA,
         1,
         {}},
        {"docker without a daemon: CRIT with both outputs, --always-ok does not apply",
         {.args = {"info"},
          .out = "Client:\n Context:    default\n\nServer:\n",
          .err = "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker "
                 "daemon running?\n",
          .code = 1},
         "Cannot connect to the Docker daemon at unix:///var/run/docker.sock. Is the docker daemon "
         "running?\nClient:\n Context:    default\n\nServer:\n",
         2},
    };
    for (const auto& c : cases) {
        // New tools for each case, so that one case's reply cannot answer the next.
        const harness::FakeTools tools;
        tools.replies("docker", {c.reply});
        harness::check_case("container-engine", {c.name, c.args, c.out, c.code}, tools.options(true));
    }

    // Serves twice: as a place where no socket exists, and as a PATH on which neither engine can
    // be found.
    const harness::TempDir empty;
    // The docker client without a daemon, where one is installed.
    for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
        const std::string docker = std::string(dir) + "/docker";
        // Where no client is installed, this part is skipped without failing the test.
        if (::access(docker.c_str(), X_OK) != 0) continue;
        const harness::TempDir bin;  // the client alone, without podman beside it
        // Putting the client's own directory on PATH could bring a podman with it, and ask_engine
        // would then use that one.
        ASSERT_EQ(::symlink(docker.c_str(), (bin.path() + "/docker").c_str()), 0);
        // Nothing listens on this socket, so the client fails even on a host whose Docker daemon
        // is running.
        const std::string socket = "unix://" + empty.path() + "/docker.sock";
        const auto real = harness::run_plugin("container-engine", {},
                                              {.env = {{"PATH", bin.path()}, {"DOCKER_HOST", socket}}});
        const std::string start = "Cannot connect to the Docker daemon at " + socket +
                                  ". Is the docker daemon running?\nClient:\n";
        // Just the beginning is compared, because the rest of the client's report depends on the
        // installed Docker. substr() stops at the end of a shorter output, so that shows up as a
        // mismatch and not as an exception.
        EXPECT_EQ(real.out.substr(0, start.size()), start) << real.out;
        EXPECT_EQ(real.code, 2);
    }
    // The failure to start podman is passed over silently, so the message names the docker call,
    // the last one tried.
    harness::check_case("container-engine",
                        {"neither engine", {}, "OS Error \"2 No such file or directory\" calling command \"docker info\"\n", 3},
                        {.env = {{"PATH", empty.path()}}});
}

// The first engine that starts is used whatever its outcome: a failing
// podman is not passed over for docker.
TEST(ContainerEngine, PodmanThatFails) {
    const harness::FakeTools tools;
    // Podman starts and then exits with 125, which is an answer and not a missing engine. The pipe
    // in its error text is expected as "!", since a pipe in plugin output begins the performance
    // data.
    tools.replies("podman", {{.args = {"info", "--format", "json"},
                              .err = "Error: database is locked\nError: retry | later\n",
                              .code = 125}})
        .replies("docker", {{.code = 99, .any = true}});
    harness::check_case("container-engine",
                        {"podman fails: CRIT with both outputs, an error of two lines kept", {"--always-ok"},
                         "Error: database is locked\nError: retry ! later\n", 2},
                        tools.options(true));
    // The fake docker would answer any call, so an empty list of calls shows that it was not asked
    // at all.
    EXPECT_TRUE(tools.calls("docker").empty());
}

}  // namespace
