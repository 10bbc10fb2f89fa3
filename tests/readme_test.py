#!/usr/bin/python3
"""The README's batch recipe, run as written, word for word, with the built tool as
`tolmarik`: over a folder of images of which some cannot be read, it must list exactly those,
with what went wrong, and exactly the images that got no line in the log.

Environment: TOLMARIK_BIN, the tool.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def batch_blocks():
    """The shell blocks of the README's "Batch use" section, in order."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        readme = f.read()
    section = readme.split("## Batch use", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


class BatchRecipe(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="tolmarik-readme-")
        bin_dir = os.path.join(self.work, "bin")
        os.makedirs(bin_dir)
        os.symlink(os.path.abspath(os.environ["TOLMARIK_BIN"]), os.path.join(bin_dir, "tolmarik"))
        self.env = dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"])
        images = os.path.join(self.work, "images")
        os.makedirs(os.path.join(images, "deeper"))
        with open(os.path.join(SOURCE, "examples", "sample.bin"), "rb") as f:
            sample = f.read()
        for name, content in (("a.bin", sample), ("deeper/b.bin", sample),
                              ("blank.bin", bytes(100)), ("empty.bin", b"")):
            with open(os.path.join(images, name), "wb") as f:
                f.write(content)
        # Named like an image, but a folder: it cannot be opened.
        os.makedirs(os.path.join(images, "folder.bin"))

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def run_block(self, block):
        return subprocess.run(["sh", "-c", block], cwd=self.work, env=self.env,
                              stdout=subprocess.PIPE, check=False).stdout

    def test_lists_what_could_not_be_read_and_what_got_no_line(self):
        blocks = batch_blocks()
        self.assertEqual(len(blocks), 2, "the README's batch section has two recipes")
        out = self.run_block(blocks[0])
        log = [b"images/a.bin - 261211_01_02_10 [6]\r\n", b"images/blank.bin - Not found\r\n",
               b"images/deeper/b.bin - 261211_01_02_10 [6]\r\n"]
        errors = sorted([b"images/empty.bin: Read File Error\r\n",
                         b"images/folder.bin: Open File Error\r\n"])
        lines = out.splitlines(keepends=True)
        self.assertEqual(lines[:3], log)
        self.assertEqual(sorted(lines[3:]), errors)
        self.assertEqual(self.run_block(blocks[1]), b"images/empty.bin\nimages/folder.bin\n")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:], verbosity=2)
