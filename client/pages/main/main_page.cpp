#include "pages/main/main_page.h"

#include "pages/widgets/common_caption_bar.h"
#include "pages/widgets/widget_style.h"

#include <QVBoxLayout>

namespace mirel {

MainPage::MainPage(QWidget* parent) : QWidget(parent) {
  QVBoxLayout* column = setUpCaptionPage(this, true, &_captionBar);
  _body = new QWidget(this);
  column->addWidget(_body, 1);
}

}  // namespace mirel

// Kept in this object so that a program linking one widget does not pull in the others.
#include "moc_main_page.cpp"
