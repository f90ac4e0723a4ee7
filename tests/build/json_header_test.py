#!/usr/bin/env python3
"""The build's copy of nlohmann/json.hpp without its string literals
(cmake/json_header.cmake): made from the system's header of the known shape, put
first on the include path and still a working header; any other shape leaves
the system's header in use, with a message, and no copy behind."""

import os
import subprocess
import sys
import tempfile
import unittest

SOURCE = sys.argv[1]
del sys.argv[1]
SYSTEM_HEADER = "/usr/include/nlohmann/json.hpp"

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(json_header_check LANGUAGES NONE)
add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED)
set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES "${HEADERS}")
include("${SOURCE}/cmake/json_header.cmake")
get_directory_property(dirs INCLUDE_DIRECTORIES)
message(STATUS "dirs=${dirs}")
"""


def system_text() -> str:
    with open(SYSTEM_HEADER) as f:
        return f.read()


def cut(text: str, begin: str, end: str) -> str:
    """text without the one span from begin to the end of end."""
    a = text.index(begin)
    b = text.index(end, a) + len(end)
    return text[:a] + text[b:]


def without_literals(text: str) -> str:
    text = cut(text, "inline namespace literals\n{\n", "}  // namespace literals\n")
    return cut(text, "#if JSON_USE_GLOBAL_UDLS\n", "#endif\n")


class Configured:
    """A project that includes the module, configured against a json.hpp of the given text."""

    def __init__(self, root: str):
        self.root = root
        self.headers = os.path.join(root, "include")
        self.build = os.path.join(root, "build")
        self.copy = os.path.join(self.build, "json-without-literals")
        os.makedirs(os.path.join(self.headers, "nlohmann"))
        with open(os.path.join(root, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)

    def configure(self, header: str) -> tuple[list[str], str]:
        with open(os.path.join(self.headers, "nlohmann", "json.hpp"), "w") as f:
            f.write(header)
        out = subprocess.run(["cmake", "-S", self.root, "-B", self.build, f"-DSOURCE={SOURCE}",
                              f"-DHEADERS={self.headers}"], capture_output=True, text=True, check=True)
        text = out.stdout + out.stderr
        dirs = [l.split("dirs=", 1)[1] for l in text.splitlines() if "dirs=" in l]
        return [d for d in dirs[0].split(";") if d], text

    def copied(self) -> str | None:
        path = os.path.join(self.copy, "nlohmann", "json.hpp")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return f.read()


class JsonHeaderCopy(unittest.TestCase):
    def test_the_known_shape_is_copied_without_the_literals(self):
        original = system_text()
        with tempfile.TemporaryDirectory() as d:
            project = Configured(d)
            dirs, _ = project.configure(original)
            self.assertEqual(dirs, [project.copy])
            copy = project.copied()
            self.assertEqual(copy, without_literals(original))
            self.assertFalse('operator "" _json' in copy, "a literal is left in the copy")
            # Configuring again leaves the copy as it was (no rebuild of every unit).
            before = os.stat(os.path.join(project.copy, "nlohmann", "json.hpp")).st_mtime_ns
            project.configure(original)
            self.assertEqual(os.stat(os.path.join(project.copy, "nlohmann", "json.hpp")).st_mtime_ns, before)
            # The copy, with the system's other headers, still parses, writes and points into JSON.
            unit = os.path.join(d, "unit.cpp")
            with open(unit, "w") as f:
                f.write('#include <nlohmann/json.hpp>\n'
                        'int main() {\n'
                        '  auto j = nlohmann::json::parse(R"({"a": {"b": 2}})");\n'
                        '  return j.value(nlohmann::json::json_pointer("/a/b"), 0) == 2 && !j.dump().empty() ? 0 : 1;\n'
                        '}\n')
            program = os.path.join(d, "unit")
            subprocess.run(["c++", "-std=c++23", "-isystem", project.copy, unit, "-o", program], check=True)
            subprocess.run([program], check=True)

    def test_another_shape_keeps_the_system_header(self):
        original = system_text()
        literals = original[original.index("inline namespace literals\n{\n"):
                            original.index("}  // namespace literals\n") + len("}  // namespace literals\n")]
        cases = [
            ("the literals defined twice", original.replace(literals, literals + literals)),
            ("the literals written otherwise", original.replace('operator "" _json(', 'operator""_json(')),
            ("no literals at all", cut(original, "inline namespace literals\n{\n", "}  // namespace literals\n")),
            ("no global using-declarations", cut(original, "#if JSON_USE_GLOBAL_UDLS\n", "#endif\n")),
            ("another file", "#pragma once\n"),
        ]
        for name, header in cases:
            with self.subTest(name), tempfile.TemporaryDirectory() as d:
                project = Configured(d)
                # A copy made from an earlier header of the known shape goes.
                dirs, _ = project.configure(original)
                self.assertEqual(dirs, [project.copy])
                dirs, output = project.configure(header)
                self.assertEqual(dirs, [])
                self.assertIsNone(project.copied())
                self.assertIn("is not of the known shape", output)


if __name__ == "__main__":
    unittest.main()
