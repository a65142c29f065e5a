#!/usr/bin/env python3
"""The layer check over small client trees: what it must refuse and what it must let pass."""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "check-client-layers.py")

# name, files {path: text}, expected exit code, texts the output must hold
CASES = [
    ("downward edges pass",
     {"services/a.cpp": '#include "http/b.h"\n#include "utils/logger.h"\n', "http/b.h": "",
      "pages/login/login_page.cpp": '#include "pages/login/login_controller.h"\n#include <QWidget>\n'},
     0, ["0 violation(s)"]),
    ("an edge up the core",
     {"http/b.cpp": '#include "services/user_service.h"\n'},
     1, ["upward: http (core: http) -> services (core: services)", "http/b.cpp:1: services/user_service.h"]),
    ("a service that includes a page",
     {"services/s.cpp": '  #  include "pages/main/main_page.h"\n'},
     1, ["upward: services (core: services) -> pages/main (UI: pages)"]),
    ("a cycle between two pages",
     {"pages/login/login_page.cpp": '#include "pages/main/main_page.h"\n',
      "pages/main/main_page.cpp": '#include "pages/login/login_page.h"\n'},
     1, ["cycle: pages/login <-> pages/main"]),
    ("a cycle between two controllers",
     {"pages/main/main_controller.cpp": '#include "pages/line_select/line_select_controller.h"\n',
      "pages/line_select/line_select_controller.cpp": '#include "pages/main/main_controller.h"\n'},
     1, ["cycle: pages/line_select/controller <-> pages/main/controller"]),
    ("the base of utils below its overlays, in one folder",
     {"utils/logger.cpp": '#include "utils/overlay_layer.h"\n'},
     1, ["upward: utils (core: base) -> utils/overlays (UI: overlays)"]),
    ("a Widgets header by module path in the core",
     {"services/s.cpp": "#include <QtWidgets/QWidget>\n"},
     1, ["widgets below the UI: services/s.cpp:1: <QtWidgets/QWidget>"]),
    ("a Widgets header by class name in a controller",
     {"pages/main/main_controller.cpp": "#include <QObject>\n#include <QPushButton>\n"},
     1, ["widgets below the UI: pages/main/main_controller.cpp:2: <QPushButton>"]),
    ("the acceleration service reads the mode through its own interface, never the page's controller",
     {"services/accelerate_service.cpp": '#include "pages/proxy_setting/proxy_setting_controller.h"\n'},
     1, ["upward: services (core: services) -> pages/proxy_setting/controller"]),
    ("tests may include anything",
     {"http/tests/t.cpp": '#include "pages/main/main_page.h"\n#include <QWidget>\n'},
     0, ["0 violation(s)"]),
]


class LayerCheck(unittest.TestCase):
    def test_cases(self):
        for name, files, code, texts in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as root:
                client = os.path.join(root, "client")
                widgets = os.path.join(root, "include", "QtWidgets")
                os.makedirs(widgets)
                for header in ("QWidget", "QPushButton", "qwidget.h"):
                    open(os.path.join(widgets, header), "w").close()
                for path, text in files.items():
                    full = os.path.join(client, path)
                    os.makedirs(os.path.dirname(full), exist_ok=True)
                    with open(full, "w") as f:
                        f.write(text)
                run = subprocess.run([sys.executable, SCRIPT, client, widgets],
                                     capture_output=True, text=True)
                self.assertEqual(run.returncode, code, run.stdout + run.stderr)
                for text in texts:
                    self.assertIn(text, run.stdout)

    def test_missing_folder_says_why(self):
        run = subprocess.run([sys.executable, SCRIPT, "/nonexistent/client"], capture_output=True, text=True)
        self.assertEqual(run.returncode, 2)
        self.assertIn("is not a folder", run.stderr)


if __name__ == "__main__":
    unittest.main()
