#!/usr/bin/env python3
"""The module graph of this tree holds, and the check finds what breaks it (fixture trees)."""

import pathlib
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).parent))
import check_layers  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[2]


def make_tree(files: dict[str, str]) -> pathlib.Path:
    root = pathlib.Path(tempfile.mkdtemp(prefix="layers-"))
    for name, text in files.items():
        path = root / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text, encoding="utf-8")
    return root


class ThisTree(unittest.TestCase):
    def test_no_include_runs_up_and_no_target_is_declared_twice(self):
        findings = check_layers.layer_findings(ROOT / "src") + check_layers.target_findings(ROOT)
        self.assertEqual(findings, [])


class Fixtures(unittest.TestCase):
    def test_includes(self):
        cases = [
            # (file, its text, findings expected)
            ("src/core/a.cpp", '#include "core/b.hpp"\n', 0),
            ("src/bridge/a.cpp", '#include "printing/p.hpp"\n#include "core/c.hpp"\n', 0),
            ("src/bridge/a.cpp", '#include "local.hpp"\n#include <updater/x.hpp>\n', 0),
            ("src/core/a.cpp", '#include "platform/folders.hpp"\n', 1),
            ("src/bridge/a.cpp", '#include "updater/update_flow.hpp"\n', 1),
            ("src/updater/a.hpp", '#include "shell/page_api.hpp"\n', 1),
            ("src/shell/webview2/main.cpp", '  #  include "app/run.hpp"\n', 1),
            ("src/printing/cups/x.cpp", '#include "bridge/a.hpp"\n#include "app/b.hpp"\n', 2),
        ]
        for name, text, expected in cases:
            with self.subTest(name=name, text=text):
                root = make_tree({name: text})
                findings = check_layers.layer_findings(root / "src")
                self.assertEqual(len(findings), expected, findings)
                if expected:
                    self.assertIn(f"{name.removeprefix('src/')}:", findings[0].replace("src/", "", 1))

    def test_a_module_without_a_layer_is_named(self):
        root = make_tree({"src/gadgets/a.cpp": '#include "core/a.hpp"\n'})
        findings = check_layers.layer_findings(root / "src")
        self.assertEqual(len(findings), 1)
        self.assertIn("src/gadgets/", findings[0])

    def test_a_target_declared_twice_is_named_with_both_places(self):
        root = make_tree({
            "CMakeLists.txt": "add_subdirectory(src)\n",
            "src/core/CMakeLists.txt": "add_library(merivane_core STATIC a.cpp)\n",
            "cmake/windows.cmake": "if(WIN32)\n  add_library( merivane_core STATIC b.cpp)\nendif()\n"
                                   "add_executable(tool tool.cpp)\n",
        })
        findings = check_layers.target_findings(root)
        self.assertEqual(findings, ["cmake/windows.cmake:2: target merivane_core is declared again "
                                    "(first at src/core/CMakeLists.txt:1)"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
