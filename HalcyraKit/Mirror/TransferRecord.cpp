/*
 * Turns a transfer's kind and state into their stored texts and back, and works out its progress.
 * Each enum has one table that both directions search, so a text given by rawValue() reads back as
 * the same value.
 */
#include "Mirror/TransferRecord.h"

#include <algorithm>
#include <array>
#include <utility>

namespace hc {

namespace {

constexpr std::array<std::pair<TransferRecord::Kind, std::string_view>, 2> kKinds{{
    {TransferRecord::Kind::upload, "upload"},
    {TransferRecord::Kind::download, "download"},
}};

// A new state needs its own row and a larger array size here; without a row rawValue() would give
// it "queued".
constexpr std::array<std::pair<TransferRecord::State, std::string_view>, 6> kStates{{
    {TransferRecord::State::queued, "queued"},
    {TransferRecord::State::active, "active"},
    {TransferRecord::State::waiting, "waiting"},
    {TransferRecord::State::paused, "paused"},
    {TransferRecord::State::done, "done"},
    {TransferRecord::State::failed, "failed"},
}};

}  // namespace

double TransferRecord::fraction() const {
    if (total <= 0) return state == State::done ? 1.0 : 0.0;
    // The casts keep integer division from giving 0: 50 of 200 is 0.25, and 250 of 200 is capped
    // at 1.0.
    return std::min(1.0, static_cast<double>(done) / static_cast<double>(total));
}

std::string_view TransferRecord::rawValue(Kind kind) {
    for (const auto& [k, text] : kKinds)
        if (k == kind) return text;
    return "upload";
}

std::string_view TransferRecord::rawValue(State state) {
    for (const auto& [s, text] : kStates)
        if (s == state) return text;
    return "queued";
}

std::optional<TransferRecord::Kind> TransferRecord::kindFromRawValue(std::string_view raw) {
    for (const auto& [k, text] : kKinds)
        if (text == raw) return k;
    return std::nullopt;
}

std::optional<TransferRecord::State> TransferRecord::stateFromRawValue(std::string_view raw) {
    for (const auto& [s, text] : kStates)
        if (text == raw) return s;
    return std::nullopt;
}

}  // namespace hc
