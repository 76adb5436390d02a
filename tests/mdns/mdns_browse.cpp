// pelmark-mdns-browse: browse one service type with the project's client and
// print every event, one per line, with the milliseconds since the browse.
//
//   pelmark-mdns-browse [--type T] [--wait SECONDS] [--until-resolved] [--until-instance NAME]
//                       [--no-one-shot]
//
// --until-resolved ends the browse at the first resolution, --until-instance
// (which may be given more than once) once each instance NAME (its first label)
// has resolved.
// Exit code 0 when at least one instance resolved, 1 when none did, 2 on a
// usage or set-up error. Used by the responder tests and the benchmark.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "mdns/mdns.hpp"

using namespace pelmark::mdns;

int main(int argc, char** argv) {
    std::string type = "_qzm-dns._udp.local.";
    double wait_s = 5;
    bool until_resolved = false;
    std::set<std::string> until_instances;  // "NAME." of each instance still to resolve
    DaemonOptions options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--type" && i + 1 < argc)
            type = argv[++i];
        else if (a == "--wait" && i + 1 < argc)
            wait_s = std::atof(argv[++i]);
        else if (a == "--until-resolved")
            until_resolved = true;
        else if (a == "--until-instance" && i + 1 < argc)
            until_instances.insert(std::string(argv[++i]) + ".");
        else if (a == "--no-one-shot")
            options.one_shot_queries = false;
        else {
            std::fprintf(stderr,
                         "usage: %s [--type T] [--wait S] [--until-resolved] [--until-instance NAME] [--no-one-shot]\n",
                         argv[0]);
            return 2;
        }
    }
    try {
        auto daemon = Daemon::create(options);
        daemon->enable_interface({InterfaceSelector::by_name("en0")});
        auto t0 = std::chrono::steady_clock::now();
        auto events = daemon->browse(type);
        auto deadline =
            t0 + std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(wait_s));
        bool resolved = false;
        for (;;) {
            auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto ev = events.receive_for(deadline - now);
            if (!ev) break;
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
            std::printf("t=%.3fms %s\n", ms, to_string(*ev).c_str());
            std::fflush(stdout);
            if (const auto* r = std::get_if<ServiceResolved>(&*ev)) {
                resolved = true;
                if (until_resolved) break;
                if (!until_instances.empty() &&
                    until_instances.erase(r->info.fullname.substr(0, r->info.fullname.find('.') + 1)) &&
                    until_instances.empty())
                    break;
            }
        }
        daemon->shutdown();
        // drain until the stream closes: SearchStopped is the last event
        try {
            for (;;) std::printf("%s\n", to_string(events.receive()).c_str());
        } catch (const ChannelClosed& e) {
            std::printf("closed: %s\n", e.what());
        }
        return resolved ? 0 : 1;
    } catch (const Error& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 2;
    }
}
