#!/usr/bin/env python3
"""scripts/check-causes against small trees: an error's message pasted into a
new error with the error itself dropped is refused in every form it takes, and
the ways of keeping the cause, logs, tests and justified places pass."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-causes"


def check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory(prefix="check-causes-test-") as folder:
        root = Path(folder)
        subprocess.run(["git", "init", "-q", str(root)], check=True)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


def body(statement: str) -> str:
    return "base::Status f() {\n    auto ran = run();\n    if (!ran) {\n" + statement + "\n    }\n    return {};\n}\n"


class CheckCauses(unittest.TestCase):
    def test_pastes_that_drop_the_error_are_refused_whatever_their_form(self):
        cases = [
            ('return base::fail("Failed to run: " + ran.error().message());', "ran.error().message()", 4),
            ('return base::fail(fmt::format("Failed to run {}: {}", name,\n'
             '                              ran.error().message()));', "ran.error().message()", 5),
            ("return std::unexpected(base::Error(ran.error().message()));", "ran.error().message()", 4),
            ('return std::unexpected(HelmError::command_failed(\n'
             '    fmt::format("Failed: {}", ran.error().message())));', "ran.error().message()", 5),
            ('return std::unexpected(ssh::SshError::agent("wslpath: " + ran.error().message()));',
             "ran.error().message()", 4),
            ("return base::fail(cluster.error().display());", "cluster.error().display()", 4),
            ('return base::fail("x: " + state->error().short_text());', "state->error().short_text()", 4),
            ('return std::unexpected(ReadError(ran.error().message(), node.mark()));', "ran.error().message()", 4),
        ]
        for statement, shown, line in cases:
            with self.subTest(statement=statement):
                result = check({"commons/engine/a.cpp": body(statement)})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"commons/engine/a.cpp:{line}: {shown} is pasted", result.stderr)
                self.assertIn("1 problem(s)", result.stderr)

    def test_kept_causes_logs_and_tests_pass(self):
        statements = [
            # Restated: the deeper causes stay under the operator's text.
            'return std::unexpected(ran.error().restated("Failed to run: " + ran.error().message()));',
            # The error itself handed on beside its message.
            'return std::unexpected(ssh::SshError::agent("wslpath: " + ran.error().message(), ran.error()));',
            'return std::unexpected(HelmError::command_failed("Failed: " + ran.error().message(),\n'
            '                                                 to_error(ran.error())));',
            "return std::unexpected(std::move(ran.error()).context(\"Failed to run\"));",
            'return std::unexpected(ran.error().context(fmt::format("Failed: {}", name)));',
            # Ends of an error's way, not new errors.
            'base::log::warn(target, "Failed to stop: {}", ran.error().message());',
            'emit_progress(sink, id, "Failed", ran.error().message(), ran.error().report_text());',
            # The whole chain, or a leaf's field: nothing is lost.
            'return base::fail("Failed to run: " + ran.error().chained_text());',
            'return base::fail("invalid CEL: " + ran.error().message);',
        ]
        files = {f"commons/engine/f{i}.cpp": body(s) for i, s in enumerate(statements)}
        files["commons/engine/a_test.cpp"] = body('return base::fail(ran.error().message());')
        files["ui/testing/bridge.cpp"] = body('return base::fail(ran.error().message());')
        files["commons/engine/notes.md"] = 'base::fail(ran.error().message());\n'
        result = check(files)
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_the_allow_list_names_justified_places_and_stays_true(self):
        leaf = body('return std::unexpected(ReadError(ran.error().message(), node.mark()));')
        allowed = check({
            "commons/platform/a.cpp": leaf,
            "scripts/check-causes.allow": "# comment\ncommons/platform/a.cpp ran.error().message()  # a leaf\n",
        })
        self.assertEqual(allowed.returncode, 0, allowed.stderr)

        # The same paste elsewhere is not covered by the entry.
        elsewhere = check({
            "commons/platform/a.cpp": leaf, "commons/platform/b.cpp": leaf,
            "scripts/check-causes.allow": "commons/platform/a.cpp ran.error().message()  # a leaf\n",
        })
        self.assertEqual(elsewhere.returncode, 1)
        self.assertIn("commons/platform/b.cpp:4:", elsewhere.stderr)

        stale = check({
            "commons/platform/a.cpp": body("return {};"),
            "scripts/check-causes.allow": "commons/platform/a.cpp ran.error().message()  # a leaf\n",
        })
        self.assertEqual(stale.returncode, 1)
        self.assertIn("scripts/check-causes.allow:1: commons/platform/a.cpp ran.error().message() matches no paste",
                      stale.stderr)

        unexplained = check({
            "commons/platform/a.cpp": leaf,
            "scripts/check-causes.allow": "commons/platform/a.cpp ran.error().message()\n",
        })
        self.assertNotEqual(unexplained.returncode, 0)
        self.assertIn("expected `<file> <expression>  # <reason>`", unexplained.stderr)


if __name__ == "__main__":
    unittest.main()
