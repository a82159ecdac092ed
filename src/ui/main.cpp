// Placeholder until the window lands: starts an empty Qt application.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("Kalvon - adatbázis karbantartás");
  label.show();
  return app.exec();
}
