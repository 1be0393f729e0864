#!/usr/bin/env python3
"""What scripts/check-thread-safety parses, against small trees: a source is
left out only when no include of ours leads to the annotations, and a unity
batch is parsed whole once any of its sources is to be checked."""
import importlib.machinery
import importlib.util
import json
import shutil
import tempfile
import unittest
from pathlib import Path

SCRIPT = Path(__file__).resolve().parents[2] / "scripts" / "check-thread-safety"
loader = importlib.machinery.SourceFileLoader("check_thread_safety", str(SCRIPT))
check = importlib.util.module_from_spec(importlib.util.spec_from_loader(loader.name, loader))
loader.exec_module(check)


def tree(test: unittest.TestCase, files: dict[str, str]) -> Path:
    root = Path(tempfile.mkdtemp(prefix="check-thread-safety-test-"))
    test.addCleanup(shutil.rmtree, root)
    for name, text in files.items():
        (root / name).parent.mkdir(parents=True, exist_ok=True)
        (root / name).write_text(text)
    return root


class AnnotationReach(unittest.TestCase):
    def test_a_source_is_checked_when_any_chain_of_our_includes_reaches_the_annotations(self):
        root = tree(self, {
            check.ANNOTATIONS: "#pragma once\n",
            "commons/base/mutex.h": '#pragma once\n#include "commons/base/thread_annotations.h"\n',
            "commons/engine/a.h": '#pragma once\n#include <string>\n#include "commons/engine/b.h"\n',
            "commons/engine/b.h": '#pragma once\n#include "commons/engine/a.h"\n#include "../base/mutex.h"\n',
            "commons/engine/plain.h": '#pragma once\n#include "commons/engine/plain.h"\n#include <vector>\n',
            "build/generated/text.h": '#pragma once\n#include "commons/base/mutex.h"\n',
            "ui/direct.cpp": '#include "commons/base/thread_annotations.h"\n',
            "ui/beside.cpp": '#include "../commons/base/mutex.h"\n',
            "ui/angled.cpp": '  #  include <commons/base/mutex.h>\n',
            "ui/through_a_cycle.cpp": '#include "commons/engine/a.h"\n',
            "ui/generated.cpp": '#include "text.h"\n',
            "ui/none.cpp": '#include <gtk/gtk.h>\n#include "commons/engine/plain.h"\n#include "missing.h"\n',
            "ui/commented.cpp": '// #include "commons/base/mutex.h"\n#include "commons/engine/plain.h"\n',
        })
        folders = ["-I" + str(root), "-I", str(root / "build/generated"), "-isystem", "/usr/include/gtk-3.0"]
        cases = [("ui/direct.cpp", True), ("ui/beside.cpp", True), ("ui/angled.cpp", True),
                 ("ui/through_a_cycle.cpp", True), ("ui/generated.cpp", True), ("ui/none.cpp", False),
                 ("ui/commented.cpp", False)]
        for source, expected in cases:
            with self.subTest(source=source):
                reach = check.AnnotationReach(root)
                entry = {"directory": str(root / "build"), "file": str(root / source),
                         "arguments": ["c++", *folders, "-c", str(root / source)]}
                self.assertEqual(reach.needs_check(entry), expected)


class WholeBatches(unittest.TestCase):
    def test_a_batch_with_one_source_to_check_is_parsed_once_whole(self):
        root = tree(self, {
            "build/ui/unity/shell_0.cpp": '#include "../../../ui/a.cpp"\n#include "../../../ui/b.cpp"\n',
            "build/ui/unity/other_0.cpp": '#include "../../../ui/c.cpp"\n',
            "ui/a.cpp": "", "ui/b.cpp": "", "ui/c.cpp": "", "ui/alone.cpp": "",
        })
        database = root / "build/compile_commands.json"
        database.write_text(json.dumps([
            {"directory": str(root / "build"), "file": str(root / name), "command": "c++ -c " + str(root / name)}
            for name in ("build/ui/unity/shell_0.cpp", "build/ui/unity/other_0.cpp", "ui/alone.cpp")]))
        sources = check.translation_units(database)
        # ui/a.cpp was checked by the clang build; ui/c.cpp's batch has nothing left.
        wanted = [entry for entry in sources if Path(entry["file"]).name in ("b.cpp", "alone.cpp")]
        parsed = sorted(Path(entry["file"]).name for entry in check.whole_batches(wanted, database))
        self.assertEqual(parsed, ["alone.cpp", "shell_0.cpp"])


if __name__ == "__main__":
    unittest.main()
