// Must not compile: a Qt Core-only library of the client includes a Widgets header by its module path.
#include <QtWidgets/QWidget>
