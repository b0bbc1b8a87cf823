// The Settings window's frame: panes and their names, the sidebar, pane
// switching and the message line, sections and rows, and the settings
// binding writing settings.json, over a model on a fresh data folder.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>

#include <filesystem>
#include <fstream>
#include <memory>

#include "App/Support/EventLoop.h"
#include "App/Support/Harness.h"
#include "App/Support/Input.h"
#include "App/Support/Printers.h"
#include "Brand/BrandFont.h"
#include "Brand/Colors.h"
#include "Brand/Symbols.h"
#include "Model/ModelFixture.h"
#include "Platform/HCNotify.h"
#include "Settings/SettingsBindings.h"
#include "Settings/SettingsPanes.h"
#include "Settings/SettingsSidebar.h"
#include "Settings/SettingsView.h"
#include "Storage/HCPaths.h"
#include "common/TestSupport.h"

using namespace hc;
using namespace hc::app;
using hctest::app::colorNear;
using hctest::app::over;
using hctest::app::pixel;
using hctest::app::settle;
using hctest::app::Theme;
using hctest::app::waitFor;
namespace fs = std::filesystem;

namespace {

// A snapshot model over a fresh data folder: no timers, no engine.
class SettingsTest : public modeltest::ModelTest {
  protected:
    // The application is set up before the model is built and before a test makes its first
    // widget, because Qt needs a QApplication to exist before any QWidget.
    void SetUp() override {
        ModelTest::SetUp();
        hctest::app::application();
        build(true);
    }

    // Only the email varies between these sessions, as the tests that use them look at nothing
    // else in the session.
    static StoredSession session(const std::string& email) {
        return StoredSession{"http://127.0.0.1:1", "t",          "a", email, "d",
                             "Test device",        std::nullopt, 1};
    }
    // The index goes into both the id and the name, so a thousand nodes made in a loop stay
    // distinct.
    static LocalNode trashed(int i) {
        LocalNode node;
        node.id = "t" + std::to_string(i);
        node.parentId = "root";
        node.name = "item " + std::to_string(i);
        node.deletedAt = 1;
        return node;
    }
    // Counts the settings notifications posted while it lives.
    struct Posts {
        // Declared before the observer, so the counter is initialised before a callback can reach
        // it.
        int count = 0;
        // The callback holds this object's address, so a Posts must stay where it was made and not
        // be copied or moved. Its scope decides which notifications are counted.
        ScopedObserver observer{HCNotify::settings, [this] { ++count; }};
    };

    // Initialised when the fixture is constructed, which is before SetUp runs, so data must
    // already hold its path by then.
    fs::path settingsFile = data / "settings.json";
};

TEST_F(SettingsTest, PanesAreNamedByTheirExactRawValues) {
    const struct {
        const char* raw;
        std::optional<SettingsPane> pane;
    } cases[] = {{"general", SettingsPane::general},
                 {"sharing", SettingsPane::sharing},
                 {"deleted", SettingsPane::deleted},
                 {"account", SettingsPane::account},
                 {"General", std::nullopt},
                 {"general ", std::nullopt},
                 {"", std::nullopt},
                 {"about", std::nullopt}};
    // The match is exact: a capital letter, a trailing space, an empty name and an unknown name
    // all give no pane.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.raw);
        EXPECT_EQ(settingsPane(QString::fromUtf8(c.raw)), c.pane);
    }
    // Each pane must come back from its own raw value and have a symbol that exists, so a pane
    // added to the list without either fails here.
    for (SettingsPane pane : allSettingsPanes) {
        EXPECT_EQ(settingsPane(rawValue(pane)), pane);
        EXPECT_TRUE(Symbols::has(symbolName(pane))) << rawValue(pane).toStdString();
    }
    // The title shown is separate from the raw value: "sharing" is titled "Shared Links", so one
    // cannot be derived from the other.
    EXPECT_EQ(title(SettingsPane::sharing), QStringLiteral("Shared Links"));
}

TEST_F(SettingsTest, SidebarListsTheEightPanesInOrderWithTheChosenOneFilled) {
    SettingsView view(*model, SettingsPane::uploads);
    const QImage image = hctest::app::render(view);
    EXPECT_EQ(view.size(), QSize(780, 560));
    EXPECT_EQ(view.sidebar()->width(), 210);

    const struct {
        SettingsPane pane;
        const char* title;
        const char* symbol;
    } order[] = {{SettingsPane::general, "General", "gearshape"},
                 {SettingsPane::storage, "Storage", "square.grid.2x2"},
                 {SettingsPane::uploads, "Uploads", "arrow.up"},
                 {SettingsPane::encryption, "Encryption", "lock"},
                 {SettingsPane::sharing, "Shared Links", "link"},
                 {SettingsPane::deleted, "Recently Deleted", "trash"},
                 {SettingsPane::devices, "Devices", "laptopcomputer"},
                 {SettingsPane::account, "Account", "person.crop.circle"}};
    const auto& buttons = view.sidebar()->buttons();
    // The loop below uses one index for both lists, so their sizes must agree before it starts.
    ASSERT_EQ(buttons.size(), std::size(order));
    const QPalette light = hctest::app::palette(Theme::light);
    int lastTop = -1;
    for (size_t i = 0; i < buttons.size(); ++i) {
        SCOPED_TRACE(order[i].title);
        SidebarButton* button = buttons[i];
        EXPECT_EQ(button->pane(), order[i].pane);
        EXPECT_EQ(button->text(), QString::fromUtf8(order[i].title));
        EXPECT_EQ(symbolName(button->pane()), QString::fromUtf8(order[i].symbol));
        const QRect at = hctest::app::geometryIn(view, *button);
        // Every button must start lower than the one before, which proves the order on screen and
        // not only the order in the list. Starting at -1 lets the first button sit at 0.
        EXPECT_GT(at.top(), lastTop);
        lastTop = at.top();
        const bool chosen = order[i].pane == SettingsPane::uploads;
        EXPECT_EQ(button->selected(), chosen);
        EXPECT_EQ(button->titleColor(), chosen ? QColor(Qt::white) : Brand::primary(light, 1));
        EXPECT_EQ(button->symbolColor(), chosen ? QColor(Qt::white) : Brand::secondary(light));
        // The row's own rectangle, left of the symbol.
        const QColor fill = pixel(image, QPointF(at.left() + 3, at.center().y()));
        // The sidebar has a faint fill of its own, primary at 0.03 over the window colour, and a
        // row that is not chosen shows it unchanged.
        const QColor sidebar = over(Brand::primary(light, 0.03), light.color(QPalette::Window));
        EXPECT_TRUE(colorNear(fill, chosen ? Brand::vermilionStrong : sidebar, 4));
    }
    EXPECT_EQ(view.headingLabel()->text(), QStringLiteral("Uploads"));
    // Only the family is compared here, not the size or weight of the heading.
    EXPECT_EQ(view.headingLabel()->font().family(), BrandFont::archivo(22, 115, 700).family());
}

TEST_F(SettingsTest, ALongColumnScrollsWithoutLosingItsWidth) {
    // Sixty lines of message make the column taller than the 560 of the window without needing a
    // long pane.
    QStringList lines;
    for (int i = 0; i < 60; ++i) lines << QStringLiteral("line %1").arg(i);
    const struct {
        const char* what;
        std::optional<QString> message;
        bool scrolls;
    } cases[] = {{"a pane that fits", std::nullopt, false},
                 {"a pane longer than the window", lines.join(QChar('\n')), true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        SettingsView view(*model, SettingsPane::uploads);
        view.setMessage(c.message);
        hctest::app::render(view);
        QScrollBar* bar = view.scrollBar();
        // The view has a scroll bar of its own and the scroll area's built-in one stays hidden in
        // both cases. A built-in bar would take width from the column.
        EXPECT_EQ(bar->isVisible(), c.scrolls);
        EXPECT_FALSE(view.scrollArea()->verticalScrollBar()->isVisible());
        // The sections keep the column's 28 of padding on the right, and the
        // bar stays inside that padding.
        auto* section = view.content()->findChild<SettingsGroup*>();
        ASSERT_TRUE(section);
        const int right = hctest::app::geometryIn(view, *section).right();
        // QRect::right() is the last pixel inside the rectangle, hence the extra 1: in a window
        // 780 wide the section ends at 780 - 28 - 1 = 751, with or without the bar.
        EXPECT_EQ(right, view.width() - 28 - 1);
        if (c.scrolls) {
            EXPECT_GT(hctest::app::geometryIn(view, *bar).left(), right);
            EXPECT_EQ(hctest::app::geometryIn(view, *bar).right(), view.width() - 1);
            // The bar scrolls the column, and the column's scrolling moves it.
            bar->setValue(bar->maximum());
            // Without a maximum above 0 the comparisons around this line would only compare 0 with
            // 0 and prove nothing.
            EXPECT_GT(bar->maximum(), 0);
            EXPECT_EQ(view.scrollArea()->verticalScrollBar()->value(), bar->maximum());
            // The bar stands at its maximum here, so reaching 0 shows that it really followed the
            // scroll area.
            view.scrollArea()->verticalScrollBar()->setValue(0);
            EXPECT_EQ(bar->value(), 0);
        }
    }
}

TEST_F(SettingsTest, HeaderShowsTheAccountOrNobody) {
    const struct {
        std::optional<std::string> email;
        const char* avatar;
        const char* text;
    } cases[] = {{std::nullopt, "?", "Not signed in"},
                 {"anna@example.com", "A", "anna@example.com"},
                 {"Zoe@example.com", "Z", "Zoe@example.com"},
                 {"élise@example.com", "É", "élise@example.com"}};
    // The avatar is the first character in upper case while the address keeps its spelling.
    // "élise" starts with a character of two bytes in UTF-8, so taking the first byte would not
    // give "É".
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        model->setSession(c.email ? std::optional(session(*c.email)) : std::nullopt);
        SettingsView view(*model);
        EXPECT_EQ(view.sidebar()->avatarText(), QString::fromUtf8(c.avatar));
        EXPECT_EQ(view.sidebar()->accountText(), QString::fromUtf8(c.text));
    }
    // At the window's width a short address is drawn whole and a long one is
    // cut in the middle, keeping its start and its domain.
    const struct {
        const char* email;
        bool whole;
    } widths[] = {{"sam@example.com", true},
                  {"zoe@example.com", true},
                  {"alexandra.papadopoulou-lindqvist@example.com", false}};
    for (const auto& c : widths) {
        SCOPED_TRACE(c.email);
        model->setSession(session(c.email));
        SettingsView view(*model);
        // The cut depends on the width the label gets, so the view must be laid out before the
        // shown text is read.
        hctest::app::render(view);
        const QString email = QString::fromUtf8(c.email),
                      shown = view.sidebar()->accountShownText();
        if (c.whole) {
            EXPECT_EQ(shown, email);
        } else {
            EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
            // Only a short start and end are checked, so the test does not depend on how many
            // letters the font lets in.
            EXPECT_TRUE(shown.startsWith(QStringLiteral("alex"))) << shown.toStdString();
            EXPECT_TRUE(shown.endsWith(QStringLiteral("le.com"))) << shown.toStdString();
        }
    }
    // The header follows the model while the window is open.
    SettingsView view(*model);
    // The session was the long address until now, so the question mark can only come from the view
    // following the model, without being built anew.
    model->setSession(std::nullopt);
    EXPECT_EQ(view.sidebar()->avatarText(), QStringLiteral("?"));
}

// An empty trash gives an empty string and not "0". A thousand is written "1000", with no
// separator between the digits.
TEST_F(SettingsTest, RecentlyDeletedShowsItsCountOnlyWhenNotEmpty) {
    const struct {
        int items;
        const char* count;
    } cases[] = {{0, ""}, {1, "1"}, {1000, "1000"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.items);
        std::vector<LocalNode> trash;
        for (int i = 0; i < c.items; ++i) trash.push_back(trashed(i));
        model->setTrash(trash);
        SettingsView view(*model, SettingsPane::deleted);
        EXPECT_EQ(view.sidebar()->button(SettingsPane::deleted)->count(), QString(c.count));
        // Two other panes are sampled to show that the count belongs to this one row.
        for (SettingsPane other : {SettingsPane::general, SettingsPane::devices}) {
            EXPECT_TRUE(view.sidebar()->button(other)->count().isEmpty());
        }
        // The pane is the chosen one in this view, so its count is drawn in white at 0.8 over the
        // filled row.
        EXPECT_EQ(view.sidebar()->button(SettingsPane::deleted)->countColor(),
                  Brand::withOpacity(Qt::white, 0.8));
    }
}

TEST_F(SettingsTest, FooterNamesTheVersion) {
    // An empty version leaves the name with its trailing space; nothing is trimmed.
    EXPECT_EQ(SettingsSidebar::footerText(QString()), QStringLiteral("Halcyra Streaming "));
    EXPECT_EQ(SettingsSidebar::footerText(QStringLiteral("1.2.0")),
              QStringLiteral("Halcyra Streaming 1.2.0"));
    // The application version is global to the process and must be set before the view is made, as
    // the footer text is checked without any later update.
    QCoreApplication::setApplicationVersion(QStringLiteral("0.9.1"));
    SettingsView view(*model);
    EXPECT_EQ(view.sidebar()->footerLabel()->text(), QStringLiteral("Halcyra Streaming 0.9.1"));
    EXPECT_EQ(view.sidebar()->footerLabel()->tone(), Label::Tone::secondary);
}

TEST_F(SettingsTest, ChoosingAnotherPaneClearsTheMessageAndBuildsThatPane) {
    int built = 0;
    // The registry of pane factories outlives the test, so the real factory is kept here and put
    // back at the end. Otherwise later tests would get the one below, which refers to a local
    // counter.
    const SettingsPaneFactory devices = settingsPaneFactory(SettingsPane::devices);
    registerSettingsPane(SettingsPane::devices, [&built](SettingsView&) {
        ++built;
        return SettingsView::group(
            QStringLiteral("This computer"),
            {SettingsView::row(QStringLiteral("Laptop"), std::nullopt, true)});
    });
    SettingsView view(*model, SettingsPane::general);
    hctest::app::render(view);
    // The spy is attached once the first pane is up, so it counts only the changes made by the
    // clicks below.
    QSignalSpy changes(&view, &SettingsView::paneChanged);

    view.setMessage(QStringLiteral("Link copied."));
    hctest::app::render(view);
    EXPECT_TRUE(view.messageLabel()->isVisible());
    EXPECT_EQ(view.messageLabel()->text(), QStringLiteral("Link copied."));
    // The message stands below the pane's content, so it must start no higher than where the
    // content ends.
    EXPECT_TRUE(hctest::app::geometryIn(view, *view.messageLabel()).top() >=
                hctest::app::geometryIn(view, *view.content()).bottom());

    // The pane already shown: nothing changes.
    hctest::app::click(*view.sidebar()->button(SettingsPane::general));
    // A click on the pane already shown must not count as a change, or the user would lose the
    // message by it.
    EXPECT_EQ(view.message(), QStringLiteral("Link copied."));
    EXPECT_EQ(changes.count(), 0);

    hctest::app::click(*view.sidebar()->button(SettingsPane::devices));
    EXPECT_EQ(view.pane(), SettingsPane::devices);
    EXPECT_EQ(view.message(), std::nullopt);
    // isVisibleTo asks whether the label would show if the view did, so the answer does not depend
    // on the window being on screen.
    EXPECT_FALSE(view.messageLabel()->isVisibleTo(&view));
    EXPECT_EQ(changes.count(), 1);
    // The factory ran once, for the click. Making the view on another pane did not build this one.
    EXPECT_EQ(built, 1);
    EXPECT_EQ(view.headingLabel()->text(), QStringLiteral("Devices"));
    EXPECT_TRUE(view.sidebar()->button(SettingsPane::devices)->selected());
    EXPECT_FALSE(view.sidebar()->button(SettingsPane::general)->selected());
    EXPECT_NE(hctest::app::findByText(*view.content(), QStringLiteral("Laptop")), nullptr);

    // A pane without a view shows its heading over an empty pane.
    const SettingsPaneFactory account = settingsPaneFactory(SettingsPane::account);
    // An empty factory stands for a pane that has no view.
    registerSettingsPane(SettingsPane::account, {});
    hctest::app::click(*view.sidebar()->button(SettingsPane::account));
    EXPECT_EQ(view.headingLabel()->text(), QStringLiteral("Account"));
    EXPECT_EQ(hctest::app::findByText(view, QStringLiteral("Laptop")), nullptr);
    // The widgets of the pane before must be gone as well, not only covered or hidden, because
    // findChildren also returns hidden ones.
    EXPECT_TRUE(view.content()->findChildren<QWidget*>().isEmpty());
    // Both factories go back into the registry, so that the next test finds the panes as they
    // were.
    registerSettingsPane(SettingsPane::account, account);
    registerSettingsPane(SettingsPane::devices, devices);
}

TEST_F(SettingsTest, SectionsAndRowsFollowTheLayout) {
    // The third argument marks the first row of a box, which has no separator above it; the second
    // row passes false.
    auto* first = SettingsView::row(QStringLiteral("Open Halcyra when you log in"), std::nullopt,
                                    true, new Switch);
    auto* second = SettingsView::row(
        QStringLiteral("Suggest files to move"),
        QStringLiteral("Halcyra looks for big files you haven't opened in a while, and a detail "
                       "long enough to wrap onto a second line of this narrow row."),
        false, new Switch);
    SettingsGroup* group = SettingsView::group(QStringLiteral("Suggestions"), {first, second});
    // The width is fixed so that the long detail has to wrap and the distances below can be given
    // as plain numbers.
    group->setFixedWidth(400);
    const QImage image = hctest::app::render(*group);
    const QPalette light = hctest::app::palette(Theme::light);

    EXPECT_EQ(group->headingLabel()->text(), QStringLiteral("Suggestions"));
    EXPECT_EQ(group->headingLabel()->tone(), Label::Tone::secondary);
    EXPECT_NEAR(BrandFont::pixels(group->headingLabel()->font()), 11.5, 0.01);
    EXPECT_EQ(first->detail(), std::nullopt);
    // A row without a detail still has the label, only hidden, so the pointer can be used either
    // way.
    EXPECT_FALSE(first->detailLabel()->isVisibleTo(first));
    EXPECT_NEAR(BrandFont::pixels(second->titleLabel()->font()), 13, 0.01);
    EXPECT_NEAR(BrandFont::pixels(second->detailLabel()->font()), 11.5, 0.01);
    // The detail keeps its full height: two lines or more, not cut.
    const QFontMetrics detailMetrics(second->detailLabel()->font());
    // Two line heights less 2 pixels of slack: with a font height of 14 the label must be at least
    // 26 high. A label cut to one line would fail.
    EXPECT_GE(second->detailLabel()->height(), 2 * detailMetrics.height() - 2);
    // The trailing control sits 12 from the row's right edge.
    const QRect toggle = hctest::app::geometryIn(*second, *second->trailing());
    // The extra 1 is there because right() is the last pixel inside. In a row 400 wide the control
    // ends at pixel 387, and 400 - 387 - 1 = 12.
    EXPECT_EQ(second->width() - toggle.right() - 1, 12);
    // Row padding 12 across, 10 down.
    EXPECT_EQ(hctest::app::geometryIn(*first, *first->titleLabel()).left(), 12);

    const QRect box = hctest::app::geometryIn(*group, *group->box());
    const QRect secondAt = hctest::app::geometryIn(*group, *second);
    const QColor boxFill = over(Brand::subtleFill.in(light), light.color(QPalette::Window));
    // The hairline lies on the box and the box on the window, so the colours are blended in that
    // order.
    const QColor line = over(Brand::hairline.in(light), boxFill);
    // The separator of the second row, inset 12; none over the first row.
    EXPECT_TRUE(colorNear(pixel(image, QPointF(box.left() + 30, secondAt.top() + 0.5)), line, 3));
    // At 6 from the left the point lies before the inset of 12, so the box shows there and not the
    // line.
    EXPECT_TRUE(colorNear(pixel(image, QPointF(box.left() + 6, secondAt.top() + 0.5)), boxFill, 3));
    EXPECT_TRUE(colorNear(pixel(image, QPointF(box.left() + 30, box.top() + 0.5)), boxFill, 3));
    EXPECT_EQ(first->separatorRect(), QRectF());
    // The line is inset on both sides, so it is 400 - 24 = 376 wide, and it takes the top pixel of
    // the row.
    EXPECT_EQ(second->separatorRect(), QRectF(12, 0, 400 - 24, 1));
    // 16 below the box, 6 between heading and box.
    EXPECT_EQ(group->height() - box.bottom() - 1, 16);
    EXPECT_EQ(box.top() - hctest::app::geometryIn(*group, *group->headingLabel()).bottom() - 1, 6);

    // Without a heading the section starts with its box.
    std::unique_ptr<SettingsGroup> bare(SettingsView::group(
        std::nullopt, {SettingsView::row(QStringLiteral("Only"), std::nullopt, true)}));
    hctest::app::render(*bare);
    // No heading means no label at all, not a hidden one, so callers must check the pointer before
    // using it.
    EXPECT_EQ(bare->headingLabel(), nullptr);
    EXPECT_EQ(hctest::app::geometryIn(*bare, *bare->box()).top(), 0);
    // The group has no parent, so the test has to delete it. The rows and their controls are its
    // children by now and go with it.
    delete group;
}

TEST_F(SettingsTest, RowsComingAndGoingKeepOneLineBetweenRows) {
    auto* a = SettingsView::row(QStringLiteral("Upload speed"), std::nullopt, true);
    auto* b = SettingsView::row(QStringLiteral("Gentle speed limit"), std::nullopt, false);
    auto* c = SettingsView::row(QStringLiteral("Pause on battery power"), std::nullopt, false);
    std::unique_ptr<SettingsGroup> group(SettingsView::group(std::nullopt, {a, b, c}));
    a->hide();
    // Hiding a row does not move the line by itself; the caller renumbers afterwards. The group is
    // never shown here, so isVisible() is false for every row and the numbering cannot rely on it.
    renumberRows(*group);
    EXPECT_TRUE(b->first());
    EXPECT_FALSE(c->first());
    a->show();
    renumberRows(*group);
    // The row that comes back takes the first place again, and the one that held it gets its
    // separator back.
    EXPECT_TRUE(a->first());
    EXPECT_FALSE(b->first());
}

TEST_F(SettingsTest, BindingWritesTheModelAndTheWholeFileEvenForTheSameValue) {
    SettingsView view(*model);
    SettingBinding<bool> binding = view.binding(&DriveSettings::pauseOnBattery);
    EXPECT_FALSE(binding.get());
    {
        // The inner block ends this observer before the second write, so each count belongs to one
        // write.
        Posts posts;
        binding.set(true);
        // Model and file are read with no wait, so set() must have finished both when it returns.
        // Only the notification is waited for.
        EXPECT_TRUE(model->settings().pauseOnBattery);
        EXPECT_TRUE(SettingsStore::load().pauseOnBattery);
        EXPECT_TRUE(hctest::app::waitFor([&] { return posts.count == 1; }));
    }
    // The same value again: written and announced again.
    fs::remove(settingsFile);
    Posts posts;
    // The file was just removed, so finding it again proves that a write took place although the
    // value did not change.
    binding.set(true);
    EXPECT_TRUE(fs::exists(settingsFile));
    EXPECT_TRUE(hctest::app::waitFor([&] { return posts.count == 1; }));
    EXPECT_EQ(view.message(), std::nullopt);
}

TEST_F(SettingsTest, AFailedSaveIsShownOnTheMessageLine) {
    fs::create_directory(settingsFile);  // a folder where the file must go
    SettingsView view(*model, SettingsPane::general);
    Posts posts;
    // This setting is on by default, so false is a real change and the check on the model below
    // means something.
    view.binding(&DriveSettings::notifyOnUploadDone).set(false);
    ASSERT_TRUE(view.message().has_value());
    EXPECT_TRUE(view.message()->startsWith(QString::fromLatin1(SettingsView::saveFailedText)))
        << view.message()->toStdString();
    // The message must be longer than the fixed text, so a reason follows it. The cast makes the
    // length signed, to match what size() returns.
    EXPECT_GT(view.message()->size(), qsizetype(std::strlen(SettingsView::saveFailedText)));
    hctest::app::render(view);
    EXPECT_TRUE(view.messageLabel()->isVisible());
    EXPECT_EQ(view.messageLabel()->text(), *view.message());
    // The change still went into the model, and the change was announced.
    EXPECT_FALSE(model->settings().notifyOnUploadDone);
    EXPECT_TRUE(hctest::app::waitFor([&] { return posts.count == 1; }));
}

TEST_F(SettingsTest, BoundControlsShowWriteAndFollowTheSettings) {
    // Declared before the controls, so it is destroyed after them. Their bindings come from this
    // view and report failed saves on its message line.
    SettingsView view(*model);
    Switch toggle;
    bindSwitch(toggle, view.binding(&DriveSettings::notifyOnUploadDone));
    PopUpMenu menu;
    bindMenu<double>(menu, view.binding(&DriveSettings::nudgeThresholdGB),
                     {{QStringLiteral("10 GB"), 10.0},
                      {QStringLiteral("15 GB"), 15.0},
                      {QStringLiteral("25 GB"), 25.0}});
    PopUpMenu months;
    // The literals are plain ints, so the type is named to make the choices match the setting. The
    // menu looks for an exact value.
    bindMenu<int64_t>(months, view.binding(&DriveSettings::freeUpMinMonths),
                      {{QStringLiteral("1 month"), 1}, {QStringLiteral("3 months"), 3}});
    SegmentedControl speed({QStringLiteral("Gentle"), QStringLiteral("As fast as possible")});
    // The position in this list is the segment's index: 0 is gentle and 1 is fast, in the same
    // order as the titles.
    bindSegments(speed, view.binding(&DriveSettings::uploadSpeed),
                 {DriveSettings::UploadSpeed::gentle, DriveSettings::UploadSpeed::fast});

    // The defaults.
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(menu.shownTitle(), QStringLiteral("15 GB"));
    EXPECT_EQ(months.shownTitle(), QStringLiteral("3 months"));
    EXPECT_EQ(speed.currentIndex(), 0);

    // The user's changes reach the model and the file.
    hctest::app::render(toggle);
    hctest::app::click(toggle);
    // Picks go by position, counted from 0: 2 is the 25 GB choice, and 0 in the other menu is 1
    // month.
    menu.pick(2);
    months.pick(0);
    hctest::app::render(speed, {.size = {260, 24}});
    hctest::app::click(speed, speed.segmentRect(1).center());
    const DriveSettings stored = SettingsStore::load();
    // The whole settings are compared, so a control that wrote its own field and lost another's
    // would show up here.
    EXPECT_EQ(stored, model->settings());
    EXPECT_FALSE(stored.notifyOnUploadDone);
    EXPECT_EQ(stored.nudgeThresholdGB, 25.0);
    EXPECT_EQ(stored.freeUpMinMonths, 1);
    EXPECT_EQ(stored.uploadSpeed, DriveSettings::UploadSpeed::fast);

    // A value set elsewhere (by hand, 20 GB) shows no choice and is not
    // written back.
    DriveSettings edited = model->settings();
    edited.nudgeThresholdGB = 20;
    edited.notifyOnUploadDone = true;
    edited.uploadSpeed = DriveSettings::UploadSpeed::gentle;
    // Taken before the model changes, so that any write caused by the controls following it can be
    // seen.
    const fs::file_time_type before = fs::last_write_time(settingsFile);
    model->setSettings(edited);
    // 20 is not among the choices, so the menu clears its choice and does not move to the nearest
    // one.
    EXPECT_EQ(menu.currentIndex(), -1);
    EXPECT_TRUE(toggle.isChecked());
    EXPECT_EQ(speed.currentIndex(), 0);
    // setSettings changes the model alone, so the file still has 25. The stored value is checked
    // along with the write time, because a quick rewrite could fall within the same tick of the
    // file clock.
    EXPECT_EQ(SettingsStore::load().nudgeThresholdGB, 25.0);
    EXPECT_EQ(fs::last_write_time(settingsFile), before);
}

TEST_F(SettingsTest, ComingOnScreenLoadsTheSettingsData) {
    // A signed-in, unlocked account on the service: its device list arrives
    // when the window shows, and not again when the pane changes.
    storeSession(signIn(true));
    // Replaces the model made in SetUp with one that uses the services. The session is stored
    // first, so that start() finds a signed-in account.
    model = std::make_unique<AppModel>(false, services());
    model->start();
    ASSERT_TRUE(waitFor([&] { return model->phase() == AppModel::Phase::ready; }));
    SettingsView view(*model, SettingsPane::devices);
    // Attached before the window shows, so the load it counts cannot slip past.
    QSignalSpy loaded(model.get(), &AppModel::settingsDataLoaded);
    // Building the view, even on the devices pane, loads nothing yet; the render below is what
    // starts it.
    EXPECT_TRUE(model->devices().empty());
    hctest::app::render(view);
    ASSERT_TRUE(waitFor([&] { return loaded.count() == 1; }));
    ASSERT_EQ(model->devices().size(), 1u);
    EXPECT_TRUE(model->devices()[0].current);
    view.setPane(SettingsPane::general);
    // An event that should not happen gives no condition to wait for, so the test runs the event
    // loop for a while to let a second load arrive if there were one.
    settle(std::chrono::milliseconds(200));
    EXPECT_EQ(loaded.count(), 1);
}

}  // namespace
