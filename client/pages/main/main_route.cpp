#include "pages/main/main_route.h"

#include "pages/main/main_page.h"
#include "routes/route_names.h"
#include "routes/route_table.h"

namespace mirel {

void registerMainRoute() {
  // The main controller joins this route when the main page grows beyond its caption bar.
  Routes::add(Route{
      routes::kMain,
      {},
      [](QObject*) -> QWidget* { return new MainPage; },
      true,
  });
}

}  // namespace mirel
