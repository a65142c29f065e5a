/*
 * Turns at-least answers into a name, newest first: 6.3 fails 10.0, passes 6.2, gives "Windows 8".
 */
#include "version_text.h"

namespace orvo_process_plugin {

std::string windowsVersionText(const VersionAtLeast& atLeast) {
  std::string text = "Windows ";
  if (atLeast(10, 0)) {
    text += "10+";
  } else if (atLeast(6, 2)) {
    text += "8";
  } else if (atLeast(6, 1)) {
    text += "7";
  }
  return text;
}

}  // namespace orvo_process_plugin
