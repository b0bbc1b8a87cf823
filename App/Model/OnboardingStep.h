#pragma once

// The screens of the onboarding window, in order. Their names are the texts
// that URLs and the in-app notification use to ask for a step.

#include <array>
#include <optional>
#include <string_view>

namespace hc::app {

enum class OnboardingStep { welcome, waiting, code, recoveryKey, unlock, turnOnDrive, done };

namespace OnboardingSteps {

inline constexpr std::array<OnboardingStep, 7> all{
    OnboardingStep::welcome,     OnboardingStep::waiting, OnboardingStep::code,
    OnboardingStep::recoveryKey, OnboardingStep::unlock,  OnboardingStep::turnOnDrive,
    OnboardingStep::done};

// The step's name: "welcome", "waiting", … "done".
const char* name(OnboardingStep step);

// The step whose name is exactly `text`; none for any other text.
std::optional<OnboardingStep> fromName(std::string_view text);

}  // namespace OnboardingSteps
}  // namespace hc::app
