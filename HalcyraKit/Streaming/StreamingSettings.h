#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>

#include <nlohmann/json_fwd.hpp>

namespace hc {

// How much disk the local piece cache may use, kept in "streaming.json".
struct StreamingSettings {
    struct ClosedRange {
        double lowerBound;
        double upperBound;
        bool contains(double v) const { return v >= lowerBound && v <= upperBound; }
    };
    static constexpr double defaultCacheLimitGB = 10.0;
    // The values the user can choose; loading does not clamp to it.
    static constexpr ClosedRange cacheLimitRange{1.0, 200.0};

    double cacheLimitGB = defaultCacheLimitGB;  // GB of 10^9 bytes

    // max(cacheLimitGB, 1) × 10^9, truncated; a limit too large for 64 bits
    // gives the largest signed 64-bit value.
    std::int64_t cacheLimitBytes() const;

    bool operator==(const StreamingSettings&) const = default;
};

// {"cacheLimitGB": <number>}, the key required.
void to_json(nlohmann::json& j, const StreamingSettings& s);
void from_json(const nlohmann::json& j, StreamingSettings& s);

// Loads, saves and updates "streaming.json" in the data folder. Nothing throws.
class StreamingSettingsStore {
  public:
    StreamingSettingsStore() = delete;

    static std::filesystem::path file();
    // The stored settings, or the default when the file can't be used.
    static StreamingSettings load();
    // Writes the file (a failure is ignored), then posts the streaming
    // settings notification in every case.
    static void save(const StreamingSettings& settings);
    // load(), let `change` edit the value once, save().
    static void update(const std::function<void(StreamingSettings&)>& change);
};

}  // namespace hc
