#include "KavlinkIcons.h"

// The artwork as PNG files that the host's render_icon drew from the SVG at build time, since
// there is no QtSvg for Windows here (ui/CMakeLists.txt).
#include <QFile>
#include <QPainter>
#include <QPixmap>

#include <algorithm>
#include <array>

static void RegisterKavlinkResources() {
    Q_INIT_RESOURCE(kavlink);
}

namespace {
constexpr std::array kSizes = {16, 24, 32, 48, 64, 128, 256};

QString ArtworkPath(int id, int size) {
    static const bool registered = (RegisterKavlinkResources(), true);
    Q_UNUSED(registered);
    const QString path = QStringLiteral(":/icons/%1-%2.png").arg(id).arg(size);
    return QFile::exists(path) ? path : QString();
}
} // namespace

QIcon LoadKavlinkIcon(int id) {
    QIcon icon;
    for (const int size : kSizes) {
        const QString path = ArtworkPath(id, size);
        if (!path.isEmpty())
            icon.addFile(path, QSize(size, size));
    }
    return icon;
}

bool PaintKavlinkIcon(QPainter& painter, const QRectF& target, int id) {
    // The smallest drawing at least as large as the target's pixels, else the largest.
    const double pixels =
        std::max(target.width(), target.height()) * painter.device()->devicePixelRatioF();
    QString path;
    for (const int size : kSizes) {
        const QString candidate = ArtworkPath(id, size);
        if (candidate.isEmpty())
            continue;
        path = candidate;
        if (size >= pixels)
            break;
    }
    const QPixmap pixmap(path);
    if (path.isEmpty() || pixmap.isNull())
        return false;
    painter.save();
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.drawPixmap(target, pixmap, QRectF(pixmap.rect()));
    painter.restore();
    return true;
}
