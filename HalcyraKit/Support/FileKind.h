#pragma once

// The kind of a file by the extension of its name: video, photo, audio,
// document or other. The raw values are the keys of the per-kind space totals.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace hc {

class FileKind {
  public:
    enum Value : uint8_t { video, photo, audio, document, other };

    constexpr FileKind(Value v) : value_(v) {}  // NOLINT: implicit, like the enumeration
    constexpr operator Value() const { return value_; }

    // The kind of a file name (or path: only its last component counts). The
    // text after the last "." is compared case-insensitively with the lists of
    // each kind; no extension, or one in no list, is `other`.
    static FileKind of(std::string_view name);
    // The kind whose raw value is exactly `raw`, else nothing.
    static std::optional<FileKind> fromRawValue(std::string_view raw);
    // The five kinds in order: video, photo, audio, document, other.
    static constexpr std::array<FileKind, 5> allCases() {
        return {FileKind(video), FileKind(photo), FileKind(audio), FileKind(document),
                FileKind(other)};
    }

    // "video", "photo", "audio", "document", "other".
    std::string_view rawValue() const;
    // "Video", "Photos", "Audio", "Documents", "Other".
    std::string_view label() const;

  private:
    Value value_;
};

}  // namespace hc
