/*
 * Turns the daemon's command line into DaemonOptions or the text of a usage error.
 * parseDaemonArguments walks the arguments once, refusing options it doesn't know and setting
 * aside those that may ask for read-only; isReadOnlyOptionList then judges these together.
 */
#include "DaemonOptions.h"

#include <sstream>

namespace hc {

namespace {

std::vector<std::string> pieces(const std::string& list) {
    std::vector<std::string> out;
    std::string piece;
    std::istringstream in(list);
    while (std::getline(in, piece, ','))
        if (!piece.empty()) out.push_back(piece);
    return out;
}

}  // namespace

// Read-only wins in any order: "rw" never cancels it, so "ro,rw" and "rw,ro" both give true.
bool isReadOnlyOptionList(const std::vector<std::string>& options) {
    for (const std::string& option : options) {
        if (option == "-r" || option == "--rdonly") return true;
        for (const std::string& piece : pieces(option))
            if (piece == "ro" || piece == "rdonly") return true;
    }
    return false;
}

std::variant<DaemonOptions, std::string> parseDaemonArguments(
    const std::vector<std::string>& args) {
    DaemonOptions options;
    std::vector<std::string> positional;
    std::vector<std::string> readOnlyWords;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "-f") {
            options.foreground = true;
        } else if (arg == "-r" || arg == "--rdonly") {
            readOnlyWords.push_back(arg);
        } else if (arg == "-o" || (arg.size() > 2 && arg.rfind("-o", 0) == 0)) {
            std::string list;
            if (arg == "-o") {
                if (i + 1 >= args.size()) return std::string("-o needs a list of options");
                // The next argument is taken as the list even when it starts with a dash, so "-o
                // -f" fails as an unsupported mount option.
                list = args[++i];
            } else {
                list = arg.substr(2);
            }
            for (const std::string& piece : pieces(list))
                if (piece != "ro" && piece != "rdonly" && piece != "rw")
                    return "unsupported mount option \"" + piece + "\"";
            readOnlyWords.push_back(list);
        } else if (!arg.empty() && arg[0] == '-') {
            // A lone "-" ends here too; a folder whose name starts with a dash has to be given as
            // "./-name".
            return "unknown option \"" + arg + "\"";
        } else {
            positional.push_back(arg);
        }
    }
    if (positional.size() != 2) return std::string("expected a data folder and a mount point");
    options.dataFolder = positional[0];
    options.mountPoint = positional[1];
    options.readOnly = isReadOnlyOptionList(readOnlyWords);
    return options;
}

}  // namespace hc
