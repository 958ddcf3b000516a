#include "ndcwriter.h"

#include "extractionthreadpool.h"
#include "jsonwriter.h"
#include "textutil.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <vector>

namespace aiservice {

long NdcWriter::twips(double points)
{
    return std::lround(points * 20);
}

namespace {

void appendKey(std::string* out, const char* key)
{
    out->push_back('"');
    out->append(key);
    out->append("\":");
}

void appendInt(std::string* out, long value)
{
    out->append(std::to_string(value));
}

void appendRuns(std::string* out, const Block& block)
{
    out->push_back('[');
    bool first = true;
    for (const Run& run : block.runs) {
        if (!first)
            out->push_back(',');
        first = false;
        out->push_back('{');
        appendKey(out, "text");
        // Invalid UTF-8 from a broken font would make the whole document unreadable to a JSON
        // parser; such bytes become U+FFFD. ASCII, most text, needs no look.
        if (std::all_of(run.text.begin(), run.text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
            JsonWriter::appendString(out, run.text);
        else
            JsonWriter::appendString(out, TextUtil::validUtf8(run.text));
        out->push_back(',');
        appendKey(out, "font_size");
        JsonWriter::appendNumber(out, run.fontSize);
        out->push_back(',');
        appendKey(out, "bold");
        out->append(run.bold ? "true" : "false");
        out->push_back('}');
    }
    out->push_back(']');
}

void appendBlock(std::string* tree, const Block& block, size_t index, NdcLayout layout)
{
    if (index > 0)
        tree->push_back(',');
    tree->append("{\"id\":\"");
    tree->append(NdcWriter::blockId(index));
    tree->append("\",\"type\":\"paragraph\",\"page_index\":");
    appendInt(tree, block.page);
    tree->append(",\"bounding_box\":{\"x1\":");
    appendInt(tree, NdcWriter::twips(block.box.x0));
    tree->append(",\"y1\":");
    appendInt(tree, NdcWriter::twips(block.box.y0));
    tree->append(",\"x2\":");
    appendInt(tree, NdcWriter::twips(block.box.x1));
    tree->append(",\"y2\":");
    appendInt(tree, NdcWriter::twips(block.box.y1));
    tree->append("},");
    if (layout == NdcLayout::Wrapped) {
        appendKey(tree, "runs");
        appendRuns(tree, block);
    } else {
        tree->append("\"para\":{\"runs\":");
        appendRuns(tree, block);
        tree->push_back('}');
    }
    tree->push_back('}');
}

// Blocks one thread writes at a time.
const size_t kBlocksPerSlice = 2048;

} // namespace

std::string NdcWriter::write(const DocumentText& document, NdcLayout layout)
{
    std::string prop;
    prop.append("{\"page_props\":[");
    for (size_t i = 0; i < document.pages.size(); ++i) {
        const PageText& page = document.pages[i];
        if (i > 0)
            prop.push_back(',');
        prop.append("{\"size\":{\"width\":");
        appendInt(&prop, twips(page.width));
        prop.append(",\"height\":");
        appendInt(&prop, twips(page.height));
        prop.append("},\"rotate\":");
        appendInt(&prop, page.rotate);
        prop.append(",\"page_index\":");
        appendInt(&prop, long(i));
        prop.push_back('}');
    }
    prop.append("]}");

    // Slices of the blocks are written apart, several at a time, then joined in order.
    const std::vector<Block>& blocks = document.blocks;
    std::vector<std::string> slices((blocks.size() + kBlocksPerSlice - 1) / kBlocksPerSlice);
    ExtractionThreadPool::shared().forEach(blocks.size(), kBlocksPerSlice, [&](size_t begin, size_t end) {
        for (size_t i = begin; i < end; ++i)
            appendBlock(&slices[i / kBlocksPerSlice], blocks[i], i, layout);
    });
    size_t treeSize = 0;
    for (const std::string& slice : slices)
        treeSize += slice.size();

    std::string out;
    out.reserve(prop.size() + treeSize + 64);
    out.append(layout == NdcLayout::Wrapped ? "{\"version\":\"1.0.0\",\"doc\":{\"prop\":" : "{\"prop\":");
    out.append(prop);
    out.append(",\"tree\":{\"blocks\":[");
    for (const std::string& slice : slices)
        out.append(slice);
    out.append("]}");
    out.append(layout == NdcLayout::Wrapped ? "}}" : "}");
    return out;
}

std::string NdcWriter::formattingData(const std::vector<int>& levels)
{
    std::map<int, std::vector<size_t>> byLevel;
    for (size_t i = 0; i < levels.size(); ++i)
        if (levels[i] >= 1 && levels[i] <= 5)
            byLevel[levels[i]].push_back(i);
    std::string out = "[";
    bool first = true;
    for (const auto& entry : byLevel) {
        if (!first)
            out.push_back(',');
        first = false;
        out.append("{\"tag_code\":\"catalog_h");
        out.append(std::to_string(entry.first));
        out.append("\",\"ids\":[");
        for (size_t k = 0; k < entry.second.size(); ++k) {
            if (k > 0)
                out.push_back(',');
            out.push_back('"');
            out.append(blockId(entry.second[k]));
            out.push_back('"');
        }
        out.append("]}");
    }
    out.push_back(']');
    return out;
}

} // namespace aiservice
