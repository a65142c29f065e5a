// Found first by the client's Qt Core-only libraries: every Qt Widgets header includes this one
// before anything else, so a widget header included there stops the build here.
#error "a Qt Core-only library of the client includes a Qt Widgets header"
