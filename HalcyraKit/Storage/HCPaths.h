#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "Storage/DataFolderName.h"

namespace hc {

// The data folder shared by the application and the file-system daemon, and
// the files at its top level. Nothing is cached: every path is worked out
// afresh at each call, so a change of HC_HOME takes effect at the next call.
// None of these functions throws; a folder that can't be created is still
// answered and the failure shows when a writer opens a file in it.
class HCPaths {
  public:
    HCPaths() = delete;

    // The data folder, created owner-only (0700) when missing and made so
    // when it exists with looser bits (only a folder that is the effective
    // user's own, see check): configured(), as it is configured.
    static std::filesystem::path shared();

    // The data folder as configured, neither created nor checked: the
    // explicit override when one is set, else HC_HOME when set and not empty
    // (used unchanged), else dataFolderBelowHome (".local/share/Halcyra")
    // under realHome().
    static std::filesystem::path configured();

    struct DataFolderCheck {
        // The folder `folder` really is: absolute, every link and ".."
        // resolved (Platform/OwnFolder.h). Programs work in this one from
        // then on, never through the path they were given, so that nobody
        // can re-point a link on the way later.
        std::filesystem::path folder;
        // Why `folder` can't be this user's data folder, as a sentence for
        // the user ("Halcyra won't use /tmp/x/home as its data folder:
        // another user can write to /tmp/x."); nullopt when it can.
        std::optional<std::string> refusal;
    };

    // Whether `folder` can be the data folder of the effective user: it must
    // be the user's own by the rule of Platform/OwnFolder.h, since whoever
    // could replace the folder or its session.json could point the user's
    // token at a server of theirs. A missing folder passes when it would be
    // made in folders of the user's own. Changes nothing.
    static DataFolderCheck check(const std::filesystem::path& folder);

    // What every program that works in a data folder does first: checks
    // `folder`; then, only when it passed, creates it owner-only when
    // missing, checks it again (someone may have made it first) and makes
    // it owner-only. The folder to work in, or the refusal.
    static DataFolderCheck claim(const std::filesystem::path& folder);

    // Files in the data folder. Asking creates the data folder, never the file.
    static std::filesystem::path database();         // "drive.sqlite"
    static std::filesystem::path sessionFile();      // "session.json"
    static std::filesystem::path settingsFile();     // "settings.json"
    static std::filesystem::path pendingKeysFile();  // "pending-keys.json"

    // The home directory of the process's real user from the user database;
    // when there is no entry (or no directory in it), $HOME, else "/".
    static std::filesystem::path realHome();

    // Creates `folder` with any missing parents, each new one with mode 0700;
    // ignores every failure and answers `folder` unchanged.
    static std::filesystem::path ensure(const std::filesystem::path& folder);

    // A process-wide data folder that takes precedence over HC_HOME, for a
    // process that must switch data folders while other threads run (setting
    // an environment variable then is not safe). nullopt removes it.
    static void setSharedOverride(std::optional<std::filesystem::path> folder);

    static constexpr std::string_view domainIdentifier = "main";
    static constexpr std::string_view domainDisplayName = "Halcyra";
};

// The streaming drive's folders under "fs" in a data folder, and the names the
// mount path needs. Stateless like HCPaths; nothing throws.
class StreamingPaths {
  public:
    StreamingPaths() = delete;

    // "staging", "outbox" and "cache" in "fs" of `dataDir`; both folders are
    // created owner-only when missing.
    static std::filesystem::path staging(const std::filesystem::path& dataDir);
    static std::filesystem::path outbox(const std::filesystem::path& dataDir);
    static std::filesystem::path cache(const std::filesystem::path& dataDir);

    // Same as HCPaths::ensure.
    static std::filesystem::path ensure(const std::filesystem::path& folder);

    static constexpr std::string_view volumeName = "Halcyra";
    // The FUSE subtype: the mount table shows "fuse.HalcyraFS".
    static constexpr std::string_view fileSystemType = fileSystemTypeName;
    // The program that serves the drive as a mounted disk.
    static constexpr std::string_view extensionBundleId = "halcyrafs";
    // The systemd socket unit that starts the mount helper on demand.
    static constexpr std::string_view helperPlistName = "halcyra-mount-helper.socket";
    static constexpr std::string_view defaultMountPoint = "/Volumes/Halcyra";
    // Notification names (see HCNotify): "streaming.json" changed; the piece
    // cache folder changed on disk.
    static constexpr std::string_view settingsChanged = "app.halcyra.streaming.settings";
    static constexpr std::string_view cacheChanged = "app.halcyra.streaming.cache";
};

}  // namespace hc
