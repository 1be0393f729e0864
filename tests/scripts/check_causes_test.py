#!/usr/bin/env python3
"""scripts/check-causes against small trees: an error's message pasted into a
new error with the error itself dropped, or its whole chain flattened into the
new error's one message, is refused in every form it takes, and the ways of
keeping the cause, logs, tests and justified places pass."""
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
            # Inside an initializer's braces, which are no block of their own.
            ("return std::unexpected(StartupError{code, ran.error().message()});", "ran.error().message()", 4),
            ('if (!ran) return std::unexpected(StartupError{\n    code, "x: " + ran.error().message()});',
             "ran.error().message()", 5),
        ]
        # The whole chain keeps the words but flattens the causes into one message.
        flattened = [
            ('return base::fail("Failed to run: " + ran.error().chained_text());', "ran.error().chained_text()", 4),
            ('return base::fail(fmt::format("Failed to run {}: {}", name,\n'
             '                              ran.error().chained_text()));', "ran.error().chained_text()", 5),
            ('return std::unexpected("Failed to parse: " + ran.error().error.chained_text());',
             "ran.error().error.chained_text()", 4),
            ('return base::fail("Failed: " + failure.chained_text());', "failure.chained_text()", 4),
            ('return std::unexpected(Error(cause_->chained_text()));', "cause_->chained_text()", 4),
        ]
        for statement, shown, line in cases + flattened:
            with self.subTest(statement=statement):
                result = check({"commons/engine/a.cpp": body(statement)})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"commons/engine/a.cpp:{line}: {shown} is pasted", result.stderr)
                lost = ("its causes are flattened" if (statement, shown, line) in flattened
                        else "the error is dropped")
                self.assertIn(lost, result.stderr)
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
            'return std::unexpected(ran.error().error.restated("Failed: " + ran.error().error.chained_text()));',
            'return std::unexpected(StartupError{code, "x: " + failure.chained_text(), std::move(failure)});',
            # Ends of an error's way, not new errors.
            'base::log::warn(target, "Failed to stop: {}", ran.error().message());',
            'emit_progress(sink, id, "Failed", ran.error().message(), ran.error().report_text());',
            'base::log::error(target, "Executor failed: {}", failure.chained_text());',
            # A leaf's field: there are no causes to lose.
            'return base::fail("invalid CEL: " + ran.error().message);',
        ]
        files = {f"commons/engine/f{i}.cpp": body(s) for i, s in enumerate(statements)}
        # A function body's brace ends the statement before it, after `const` as after `)`.
        files["commons/engine/method.cpp"] = (
            "std::string ReadError::text() const {\n    return fmt::format(\"{}\", ran.error().message());\n}\n")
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
