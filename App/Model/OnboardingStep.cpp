/*
 * Maps steps to names and back. The reverse lookup compares with the forward one, so they agree.
 */
#include "Model/OnboardingStep.h"

namespace hc::app::OnboardingSteps {

const char* name(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::welcome:
            return "welcome";
        case OnboardingStep::waiting:
            return "waiting";
        case OnboardingStep::code:
            return "code";
        case OnboardingStep::recoveryKey:
            return "recoveryKey";
        case OnboardingStep::unlock:
            return "unlock";
        case OnboardingStep::turnOnDrive:
            return "turnOnDrive";
        case OnboardingStep::done:
            return "done";
    }
    // Reached only by a value outside the enumerators.
    return "welcome";
}

std::optional<OnboardingStep> fromName(std::string_view text) {
    // A step missing from all would have a name but never be found here.
    for (OnboardingStep step : all) {
        if (text == name(step)) return step;
    }
    return std::nullopt;
}

}  // namespace hc::app::OnboardingSteps
