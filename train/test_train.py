"""Checks of the trainer's cross-validation folds: python3 -m unittest train/test_train.py"""

import importlib.util
import os
import tempfile
import unittest

# Loaded by its path: run from the top of the tree, "train" names the folder.
_SPEC = importlib.util.spec_from_file_location(
    "trainer_script", os.path.join(os.path.dirname(os.path.abspath(__file__)), "train.py"))
train = importlib.util.module_from_spec(_SPEC)
_SPEC.loader.exec_module(train)


class CrossValidationFolds(unittest.TestCase):
    def test_no_document_in_both_the_training_and_the_test_rows(self):
        documents = [f"doc-{n}" for n in range(40)]
        with tempfile.TemporaryDirectory() as folder:
            rows = os.path.join(folder, "rows.tsv")
            with open(rows, "w", encoding="utf-8") as out:
                out.write("document\tlabel\tweight\tx\n")
                for document in documents:
                    for row in range(3):
                        out.write(f"{document}\t{row % 2}\t1\t{row}\n")
            tested = []
            for fold in range(4):
                train_path = os.path.join(folder, "train.tsv")
                test_path = os.path.join(folder, "test.tsv")
                train.split_rows(rows, 4, fold, train_path, test_path)
                with open(train_path, encoding="utf-8") as f:
                    train_lines = f.read().splitlines()
                with open(test_path, encoding="utf-8") as f:
                    test_lines = f.read().splitlines()
                self.assertEqual(train_lines[0], test_lines[0])  # both keep the header
                train_docs = {line.split("\t")[0] for line in train_lines[1:]}
                test_docs = {line.split("\t")[0] for line in test_lines[1:]}
                self.assertFalse(train_docs & test_docs)
                self.assertEqual(len(train_lines) + len(test_lines) - 2, 3 * len(documents))
                tested += sorted(test_docs)
            # Every document is tested once, in one fold, and every fold tests some.
            self.assertEqual(sorted(tested), sorted(documents))

    def test_trainer_figures_are_read(self):
        line = "test: rows 1200 headings 300 predicted 299 correct 298 precision 0.9967 recall 0.9933 f1 0.9950"
        figures = train.parse_test_line("heading-trainer: 4000 rows\n" + line + "\n")
        self.assertEqual(figures["headings"], 300)
        self.assertAlmostEqual(figures["f1"], 0.995)
        self.assertIsNone(train.parse_test_line("heading-trainer: cannot read rows.tsv\n"))


if __name__ == "__main__":
    unittest.main()
