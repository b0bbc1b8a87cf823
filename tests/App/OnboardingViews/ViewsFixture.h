#pragma once

// An onboarding view over a model and a fresh data folder, against the
// development service of the test program, and small helpers that type into
// its fields and press its keys as a user would.

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>

#include <memory>
#include <optional>

#include "App/Onboarding/OnboardingFixture.h"
#include "App/Support/Harness.h"
#include "Onboarding/OnboardingScreens.h"
#include "Onboarding/OnboardingView.h"

namespace viewstest {

using namespace onboardingtest;
using hctest::app::findByText;
using hctest::app::geometryIn;
using hctest::app::render;

// Sends a key press (and its release) to `target`, as the keyboard would
// deliver it to the focused widget: unused keys travel up to the window.
inline void press(QWidget& target, int key, const QString& text = {}) {
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QApplication::sendEvent(&target, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QApplication::sendEvent(&target, &up);
}

// Types `text` into `field` key by key, after selecting what it holds when
// `replace` is set.
inline void type(QLineEdit& field, const QString& text, bool replace = true) {
    if (replace && !field.text().isEmpty()) {
        field.selectAll();
        press(field, Qt::Key_Backspace);
    }
    for (QChar ch : text) press(field, 0, QString(ch));
}

inline void pressReturn(QWidget& target) {
    press(target, Qt::Key_Return, QStringLiteral("\r"));
}

inline void pressEscape(QWidget& target) {
    press(target, Qt::Key_Escape, QStringLiteral("\x1b"));
}

class ViewsTest : public OnboardingTest {
  protected:
    void TearDown() override {
        view.reset();
        OnboardingTest::TearDown();
    }

    // A view at `step` (none: the model's) over the model (built when none
    // is), rendered once so that it has been shown and laid out.
    OnboardingView& buildView(std::optional<OnboardingStep> step = std::nullopt) {
        if (!model) buildModel();
        view.reset();
        view = std::make_unique<OnboardingView>(
            *model, step, [this] { ++closes; }, services());
        render(*view);
        return *view;
    }

    OnboardingController& c() { return view->controller(); }

    template <class Screen>
    Screen& screen() {
        auto* s = dynamic_cast<Screen*>(view->screen());
        EXPECT_NE(s, nullptr) << "screen is " << view->screen()->objectName().toStdString();
        if (!s) throw std::runtime_error("unexpected screen");
        return *s;
    }

    // Whether a widget with `text` is on show in the view.
    bool shows(const QString& text) {
        QWidget* w = findByText(*view, text);
        return w && hctest::app::onShow(*view, *w);
    }

    std::unique_ptr<OnboardingView> view;
    int closes = 0;
};

}  // namespace viewstest
