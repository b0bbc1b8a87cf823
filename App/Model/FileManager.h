#pragma once

// Showing places in the desktop's file manager.

#include <filesystem>

namespace hc::app {

class FileManager {
  public:
    virtual ~FileManager() = default;
    // Opens a window on `folder`.
    virtual void openFolder(const std::filesystem::path& folder) = 0;
    // Shows `item` selected in its folder instead of opening it.
    virtual void showItem(const std::filesystem::path& item) = 0;
};

// org.freedesktop.FileManager1 on the session bus (ShowFolders, ShowItems);
// when no file manager answers there, the folder (for an item, its parent)
// opens with the desktop's default handler.
class DBusFileManager : public FileManager {
  public:
    void openFolder(const std::filesystem::path& folder) override;
    void showItem(const std::filesystem::path& item) override;

    static constexpr const char* service = "org.freedesktop.FileManager1";
    static constexpr const char* path = "/org/freedesktop/FileManager1";
    static constexpr const char* interface = "org.freedesktop.FileManager1";
};

}  // namespace hc::app
