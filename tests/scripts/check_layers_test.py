#!/usr/bin/env python3
"""scripts/check-layers against small trees: every form of an include that
runs up a layer is refused, and includes within or down the layers pass."""
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

CHECK = Path(__file__).resolve().parents[2] / "scripts" / "check-layers"

# Headers every case's tree holds, one per layer it names.
HEADERS = ["commons/base/error.h", "commons/base/sub/deep.h", "commons/platform/yaml/yaml_node.h",
           "commons/engine/installer.h", "ui/app_context.h", "tests/support/test_files.h",
           "commons/engine/core/context.h", "commons/engine/cluster/cluster_connection.h",
           "commons/engine/store/meta.h", "commons/engine/catalog/bundle_catalog.h",
           "commons/engine/kubeconfig/cluster_access.h", "commons/engine/bundle/bundle_run.h"]


def check(files: dict[str, str]) -> subprocess.CompletedProcess:
    with tempfile.TemporaryDirectory(prefix="check-layers-test-") as folder:
        root = Path(folder)
        subprocess.run(["git", "init", "-q", str(root)], check=True)
        for name in HEADERS:
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text("#pragma once\n")
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        return subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)


class CheckLayers(unittest.TestCase):
    def test_upward_includes_are_refused_whatever_their_form(self):
        cases = [
            ('commons/base/a.cpp', '#include "commons/engine/installer.h"\n', "commons/engine/installer.h"),
            ('commons/base/a.cpp', '#include "../engine/installer.h"\n', "../engine/installer.h (commons/engine/installer.h)"),
            ('commons/base/a.cpp', '#include <commons/engine/installer.h>\n', "<commons/engine/installer.h>"),
            ('commons/base/sub/a.h', '#include "../../platform/yaml/yaml_node.h"\n', "commons/platform/yaml/yaml_node.h"),
            ('commons/base/a.cpp', '  #  include   "./../engine/installer.h"\n', "commons/engine/installer.h"),
            ('commons/platform/yaml/a.cpp', '#include "../../../ui/app_context.h"\n', "ui/app_context.h"),
            ('commons/engine/a.cpp', '#include <ui/app_context.h>\n', "higher layer ui"),
            # Not written yet: where the include would land still decides.
            ('commons/base/a.cpp', '#include "../engine/not_yet.h"\n', "commons/engine/not_yet.h"),
        ]
        for name, text, shown in cases:
            with self.subTest(include=text.strip(), file=name):
                result = check({name: text})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(name, result.stderr)
                self.assertIn(shown.strip("<>"), result.stderr)
                self.assertIn("1 problem(s)", result.stderr)

    def test_includes_within_and_down_the_layers_pass(self):
        result = check({
            "commons/engine/a.cpp": '#include "commons/engine/installer.h"\n#include "installer.h"\n'
                                    '#include "../base/error.h"\n#include <commons/platform/yaml/yaml_node.h>\n'
                                    '#include "tests/support/test_files.h"\n#include <gtest/gtest.h>\n'
                                    '#include <vector>\n#include "gtest/gtest.h"\n',
            "commons/base/sub/b.cpp": '#include "deep.h"\n#include "../error.h"\n',
            "ui/b.cpp": '#include "../commons/engine/installer.h"\n#include <commons/base/error.h>\n',
            # Outside the tree, and so not a header of ours.
            "commons/base/c.cpp": '#include "../../../../usr/include/commons/engine/x.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_folder_that_is_no_layer_is_refused(self):
        result = check({"commons/misc/a.cpp": "", "commons/base/a.cpp": '#include "../misc/a.h"\n'})
        self.assertEqual(result.returncode, 1)
        self.assertIn("commons/misc/a.cpp: not in a known layer", result.stderr)
        self.assertIn("commons/base/a.cpp: includes ../misc/a.h (commons/misc/a.h), which is in no known layer",
                      result.stderr)


class EngineFloors(unittest.TestCase):
    """Inside the engine: services < core < steps < the assembly at its top level."""

    def test_an_include_up_a_floor_of_the_engine_is_refused(self):
        cases = [
            # The core knows no step.
            ("commons/engine/core/context.cpp", '#include "commons/engine/bundle/bundle_run.h"\n',
             "core/ (core) includes commons/engine/bundle/bundle_run.h, which is on the higher floor of bundle/ (step)"),
            # A service knows neither a step nor the core.
            ("commons/engine/helm/helm_client.h", '#include "../kubeconfig/cluster_access.h"\n',
             "helm/ (service) includes ../kubeconfig/cluster_access.h (commons/engine/kubeconfig/cluster_access.h), "
             "which is on the higher floor of kubeconfig/ (step)"),
            ("commons/engine/catalog/provider_registry.h", '#include <commons/engine/core/context.h>\n',
             "catalog/ (service) includes commons/engine/core/context.h, which is on the higher floor of core/ (core)"),
            # No room includes the assembly, whatever its floor.
            ("commons/engine/bundle/chart_forecast.cpp", '#include "commons/engine/installer.h"\n',
             "bundle/ (step) includes commons/engine/installer.h, which is on the higher floor of the top level (assembly)"),
            ("commons/engine/telemetry/telemetry_report.h", '#include "../installer.h"\n',
             "the higher floor of the top level (assembly)"),
            ("commons/engine/core/sub/a_test.cpp", '#include "commons/engine/installer.h"\n',
             "the higher floor of the top level (assembly)"),
        ]
        for name, text, shown in cases:
            with self.subTest(file=name, include=text.strip()):
                result = check({name: text})
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertIn(f"{name}: ", result.stderr)
                self.assertIn(shown.strip("<>"), result.stderr)
                self.assertIn("1 problem(s)", result.stderr)

    def test_includes_within_and_down_the_floors_pass(self):
        result = check({
            # helm may use the cluster connection: both are services.
            "commons/engine/helm/helm_client.h": '#include "commons/engine/cluster/cluster_connection.h"\n'
                                                 '#include "../catalog/bundle_catalog.h"\n',
            "commons/engine/core/context.h": '#include "commons/engine/store/meta.h"\n'
                                             '#include "commons/engine/cluster/cluster_connection.h"\n',
            "commons/engine/bundle/chart_forecast.cpp": '#include "commons/engine/core/context.h"\n'
                                                        '#include "commons/engine/kubeconfig/cluster_access.h"\n'
                                                        '#include "bundle_run.h"\n',
            "commons/engine/commands/status.cpp": '#include "commons/engine/store/meta.h"\n',
            "commons/engine/installer.cpp": '#include "commons/engine/bundle/bundle_run.h"\n'
                                            '#include "core/context.h"\n#include "installer.h"\n',
            "ui/a.cpp": '#include "commons/engine/installer.h"\n#include "commons/engine/core/context.h"\n',
        })
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_a_folder_of_the_engine_on_no_floor_is_refused(self):
        result = check({"commons/engine/misc/a.h": "",
                        "commons/engine/bundle/b.cpp": '#include "../misc/a.h"\n#include "gtest/gtest.h"\n'})
        self.assertEqual(result.returncode, 1)
        self.assertIn("commons/engine/misc/a.h: not in a known room of the engine", result.stderr)
        self.assertIn("commons/engine/bundle/b.cpp: includes ../misc/a.h (commons/engine/misc/a.h), "
                      "which is in no known room of the engine", result.stderr)
        self.assertIn("2 problem(s)", result.stderr)


if __name__ == "__main__":
    unittest.main()
