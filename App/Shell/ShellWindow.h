#pragma once

// The application's ordinary windows (onboarding, Free Up Space, Settings):
// fixed content size, a title, and a frame kept in QSettings under its save
// name, or centred on the screen the first time. Closing hides the window;
// the delegate keeps the last one built until it asks for a new one.

#include <QString>
#include <QWidget>

namespace hc::app {

class ShellWindow : public QWidget {
    Q_OBJECT
  public:
    ShellWindow(QSize size, const QString& title, const QString& saveName, const QString& page,
                QWidget* content);

    const QString& saveName() const { return saveName_; }
    // The step or pane the window was built for (empty for none).
    const QString& page() const { return page_; }
    // Brings the window to the front and gives it the focus.
    void front();

  protected:
    void moveEvent(QMoveEvent* event) override;
    void hideEvent(QHideEvent* event) override;

  private:
    void saveFrame();
    QString saveName_;
    QString page_;
};

}  // namespace hc::app
