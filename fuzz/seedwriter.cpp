// Writes the seed PDFs of the PDF fuzz target into a folder: small documents from the
// test-PDF writer with headings, numbering, rotation, crop boxes, tags, CJK text and an
// outline, so that the fuzzer starts from files that reach every step of recognition.

#include "testpdfwriter.h"

#include <cstdio>
#include <filesystem>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
        return 2;
    }
    const std::string folder = argv[1];
    std::error_code created;
    std::filesystem::create_directories(folder, created);
    bool ok = true;
    std::string error;

    ok = testpdf::TestPdfWriter::sample(1).write(folder + "/sample-1.pdf", &error) && ok;
    ok = testpdf::TestPdfWriter::sample(3).write(folder + "/sample-3.pdf", &error) && ok;

    testpdf::TestPdfWriter numbered;
    testpdf::Page& page = numbered.addPage();
    page.lines.push_back({ 72, 90, 20, testpdf::Font::HelveticaBold, "1 Introduction" });
    page.lines.push_back({ 72, 130, 10, testpdf::Font::Helvetica, "Body text of the introduction." });
    page.lines.push_back({ 72, 170, 14, testpdf::Font::HelveticaBold, "1.1 Scope" });
    page.lines.push_back({ 72, 200, 10, testpdf::Font::Times, "More body text." });
    page.lines.push_back({ 72, 240, 12, testpdf::Font::TimesBold, "1.1.1 Details" });
    numbered.tagLine(0, 0, "H1");
    numbered.tagLine(0, 1, "P");
    numbered.addOutlineItem("Introduction", 0);
    ok = numbered.write(folder + "/numbered-tagged.pdf", &error) && ok;

    testpdf::TestPdfWriter turned;
    testpdf::Page& rotated = turned.addPage(595, 842);
    rotated.rotate = 90;
    rotated.hasCropBox = true;
    rotated.cropBox = { 20, 30, 575, 812 };
    rotated.lines.push_back({ 60, 80, 22, testpdf::Font::HelveticaBold, "Chapter One" });
    rotated.lines.push_back({ 60, 120, 10, testpdf::Font::Helvetica, "Text on a turned page." });
    testpdf::Page& cjk = turned.addPage();
    cjk.lines.push_back({ 72, 90, 18, testpdf::Font::Cjk, "第一章 概述" });
    cjk.lines.push_back({ 72, 130, 10, testpdf::Font::Cjk, "这是正文。" });
    ok = turned.write(folder + "/rotated-cjk.pdf", &error) && ok;

    if (!ok) {
        std::fprintf(stderr, "%s\n", error.c_str());
        return 1;
    }
    return 0;
}
