/*
 * Supplies the daemon's shared logger and cuts down URLs inside free text with redactURL.
 */
#include "DaemonLog.h"

#include <algorithm>
#include <cctype>

namespace hc {

const Logger& fsLog() {
    // Never deleted, so it can still be used while static objects are destroyed at exit.
    static const Logger* log = new Logger("app.halcyra", "fskit");
    return *log;
}

std::string loggableText(std::string_view input) {
    std::string text(input);
    size_t at = 0;
    while ((at = text.find("://", at)) != std::string::npos) {
        size_t start = at;
        while (start > 0 && std::isalpha(static_cast<unsigned char>(text[start - 1]))) --start;
        size_t end = text.find_first_of(" \t\n\"'<>", at);
        if (end == std::string::npos) end = text.size();
        const std::string url = redactURL(std::string_view(text).substr(start, end - start));
        text.replace(start, end - start, url);
        // Goes on after the replacement and at least past this "://", so the loop always advances.
        at = std::max(start + url.size(), at + 3);
    }
    return text;
}

}  // namespace hc
