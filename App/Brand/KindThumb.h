#pragma once

// A thumbnail that shows what kind of file a name is, framed to its size.
// A folder shows the "folder.fill" symbol at 0.8 × the height in the system
// accent colour (the palette's highlight). A file shows a rounded tile
// (radius 4) filling the frame, with a diagonal gradient from the top-left to
// the bottom-right corner through its kind's two colours, and the kind's
// symbol centred on it at 0.45 × the height, semibold, white at 90 %.

#include <QColor>
#include <QSizeF>
#include <QString>
#include <QWidget>
#include <utility>

#include "Support/FileKind.h"

namespace hc {

class KindThumb : public QWidget {
    Q_OBJECT
  public:
    KindThumb(const QString& name, bool isFolder, QSizeF size, QWidget* parent = nullptr);

    QString name() const { return name_; }
    bool isFolder() const { return isFolder_; }
    void setItem(const QString& name, bool isFolder);

    // The gradient's first and second colours of a kind.
    static std::pair<QColor, QColor> colors(FileKind kind);
    // The symbol of a kind: "film", "photo", "waveform", "doc.text", "doc".
    static QString symbolName(FileKind kind);
    // Draws the thumbnail of `name` into `frame`.
    static void paint(QPainter& painter, const QRectF& frame, const QString& name, bool isFolder,
                      const QPalette& palette);

    QSize sizeHint() const override;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString name_;
    bool isFolder_;
    QSizeF size_;
};

}  // namespace hc
