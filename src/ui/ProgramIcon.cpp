// Draws the program icon (see ProgramIcon.h). The spanner lies on the
// diagonal: an open jaw at the upper right, a ring end at the lower left.
#include "ui/ProgramIcon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

namespace kalvon::ui {

QPixmap DrawSpanner(int size) {
  QPixmap pixmap(size, size);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  // Drawn on a 32-unit grid, centred, with the shaft along the x axis and
  // then turned so that it runs from lower left to upper right.
  p.scale(size / 32.0, size / 32.0);
  p.translate(16, 16);
  p.rotate(-45);

  QPainterPath body;
  body.addRoundedRect(QRectF(-11, -2.8, 22, 5.6), 2, 2);
  body.addEllipse(QPointF(10, 0), 7.2, 7.2);
  body.addEllipse(QPointF(-10.5, 0), 4.8, 4.8);
  body = body.simplified();
  QPainterPath cuts;
  cuts.addRect(QRectF(10, -3, 9, 6));            // the jaw's opening
  cuts.addEllipse(QPointF(-10.5, 0), 2.2, 2.2);  // the ring's hole
  const QPainterPath spanner = body.subtracted(cuts);

  QLinearGradient shade(QPointF(0, -7), QPointF(0, 7));
  shade.setColorAt(0.0, QColor(0x7F, 0xB8, 0xFF));
  shade.setColorAt(0.5, QColor(0x1E, 0x6F, 0xE0));
  shade.setColorAt(1.0, QColor(0x0A, 0x3A, 0x9A));
  p.setBrush(shade);
  QPen outline(QColor(0x06, 0x24, 0x66));
  outline.setCosmetic(true);
  outline.setWidthF(size >= 32 ? 1.0 : 0.8);
  p.setPen(outline);
  p.drawPath(spanner);
  return pixmap;
}

QIcon ProgramIcon() {
  QIcon icon;
  icon.addPixmap(DrawSpanner(32));
  icon.addPixmap(DrawSpanner(16));
  return icon;
}

}  // namespace kalvon::ui
