/*
 * Walks the arguments once from left to right and fills an Options that starts with its defaults.
 * Options with a value take the next argument through a shared helper that moves the loop index
 * on. The first problem sets `error` and ends the parse, so no half-filled Options is handed out;
 * a repeated option overwrites its earlier value.
 */
#include "Options.h"

#include <charconv>

namespace hcdev {

const char* const kUsage =
    "usage: halcyra-devserver --data DIR [--listen HOST:PORT] [--dev] [--test-mode]\n"
    "                         [--exit-with-parent] [--no-direct]\n"
    "                         [--quota BYTES] [--upload-ttl-ms MS]\n"
    "                         [--storage-key-file FILE] [--url-ttl-ms MS]\n"
    "                         [--client-timeout-ms MS]\n"
    "  --listen HOST:PORT  address to listen on (default 127.0.0.1:8787; port 0 picks one)\n"
    "  --data DIR          folder for the service's database and stored objects\n"
    "  --dev               development mode: sign-in codes are answered as devCode\n"
    "  --test-mode         enable the /test/ controls: scripted faults, request log\n"
    "  --exit-with-parent  stop when the starting process ends\n"
    "  --quota BYTES       storage allowance of new accounts\n"
    "  --upload-ttl-ms MS  lifetime of an upload session\n"
    "  --no-direct         no signed storage URLs (part-urls and content URLs answer 501)\n"
    "  --storage-key-file FILE  key that signs storage URLs (at least 32 bytes);\n"
    "                      default: storage.key in the data folder, made on first start\n"
    "  --url-ttl-ms MS     lifetime of a signed storage URL (default 15 minutes)\n"
    "  --client-timeout-ms MS  time a client has to send a request head; a body gets\n"
    "                      as long again plus one second per 64 KiB (default 10000)\n";

namespace {
// The whole text must be one decimal number. "12x", "", " 5" and "+5" all give nullopt, as does a
// value beyond 64 bits; "-5" is read, so callers check the range themselves.
std::optional<int64_t> parseInt(const std::string& s) {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
    return v;
}
}  // namespace

std::optional<Options> parseOptions(const std::vector<std::string>& args, std::string& error) {
    Options o;
    bool haveData = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // The reference keeps naming the option even after value() has moved `i` on, so the
        // messages show the option and not its value.
        const std::string& a = args[i];
        auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return std::nullopt;
            }
            // Stepping `i` here makes the loop skip the value. Whatever follows is taken as the
            // value, even if it starts with "--".
            return args[++i];
        };
        // The value of an option that takes a positive number.
        auto positive = [&](int64_t& into) {
            auto v = value();
            if (!v) return false;
            auto t = parseInt(*v);
            if (!t || *t <= 0) {
                error = a + " takes a positive number";
                return false;
            }
            // The target is written only after the checks, so a refused value leaves the default
            // in place.
            into = *t;
            return true;
        };
        if (a == "--dev") {
            o.dev = true;
        } else if (a == "--test-mode") {
            o.testMode = true;
        } else if (a == "--no-direct") {
            o.noDirect = true;
        } else if (a == "--storage-key-file") {
            auto v = value();
            if (!v) return std::nullopt;
            if (v->empty()) {
                error = "--storage-key-file needs a file";
                return std::nullopt;
            }
            o.storageKeyFile = *v;
        } else if (a == "--url-ttl-ms") {
            if (!positive(o.urlTtlMs)) return std::nullopt;
        } else if (a == "--exit-with-parent") {
            o.exitWithParent = true;
        } else if (a == "--listen") {
            auto v = value();
            if (!v) return std::nullopt;
            // The last colon separates the port, since an IPv6 host has colons of its own:
            // "[::1]:8787" splits into "[::1]" and "8787".
            auto colon = v->rfind(':');
            if (colon == std::string::npos || colon == 0) {
                error = "--listen takes HOST:PORT";
                return std::nullopt;
            }
            std::string host = v->substr(0, colon);
            // The brackets only set an IPv6 address apart from the port, so "[::1]" is stored as
            // "::1". A bare "[]" is too short and stays as it is.
            if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
                host = host.substr(1, host.size() - 2);
            }
            auto port = parseInt(v->substr(colon + 1));
            // Port 0 is let through because it asks the system to pick a free port. The check
            // comes before the cast to int, so the cast can't lose digits.
            if (!port || *port < 0 || *port > 65535) {
                error = "--listen: bad port";
                return std::nullopt;
            }
            o.host = host;
            o.port = static_cast<int>(*port);
        } else if (a == "--data") {
            auto v = value();
            if (!v) return std::nullopt;
            if (v->empty()) {
                error = "--data needs a folder";
                return std::nullopt;
            }
            o.dataDir = *v;
            haveData = true;
        } else if (a == "--quota") {
            auto v = value();
            if (!v) return std::nullopt;
            auto q = parseInt(*v);
            // Unlike the times, a quota may be 0.
            if (!q || *q < 0) {
                error = "--quota takes a byte count";
                return std::nullopt;
            }
            o.quotaBytes = *q;
        } else if (a == "--client-timeout-ms") {
            if (!positive(o.clientTimeoutMs)) return std::nullopt;
        } else if (a == "--upload-ttl-ms") {
            if (!positive(o.uploadTtlMs)) return std::nullopt;
        } else {
            error = "unknown argument: " + a;
            return std::nullopt;
        }
    }
    // Checked after the loop because the options may come in any order.
    if (!haveData) {
        error = "--data is required";
        return std::nullopt;
    }
    return o;
}

}  // namespace hcdev
