#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace hc {

// One upload or download shown to the user; one row of the mirror's table
// transfers, identified by `id`. Times are ms since 1970.
struct TransferRecord {
    enum class Kind { upload, download };
    // In this order; stored as their texts.
    enum class State { queued, active, waiting, paused, done, failed };

    std::string id;
    std::optional<std::string> nodeId;
    std::string name;
    Kind kind = Kind::upload;
    int64_t total = 0;
    int64_t done = 0;
    State state = State::queued;
    std::optional<std::string> error;
    int64_t updatedAt = 0;
    int64_t createdAt = 0;

    // done / total capped at 1.0; without a positive total, 1.0 for a done
    // transfer and 0.0 otherwise.
    double fraction() const;

    // "upload", "download".
    static std::string_view rawValue(Kind kind);
    // "queued", "active", "waiting", "paused", "done", "failed".
    static std::string_view rawValue(State state);
    // The kind or state whose text is exactly `raw`, else nothing.
    static std::optional<Kind> kindFromRawValue(std::string_view raw);
    static std::optional<State> stateFromRawValue(std::string_view raw);

    friend bool operator==(const TransferRecord&, const TransferRecord&) = default;
};

}  // namespace hc
