#include "platform/scene/Label.h"

#include <algorithm>

namespace host {

namespace {

// Until the renderer installs the font's own measure: half an em per character, one line height
// of 1.2 em per line.
Size Estimate(const std::string& text, const std::string&, float size) {
    size_t lines = 1, column = 0, widest = 0;
    for (unsigned char c : text) {
        if (c == '\n') {
            ++lines;
            column = 0;
        } else if ((c & 0xC0) != 0x80) {  // count code points, not UTF-8 bytes
            widest = std::max(widest, ++column);
        }
    }
    return Size{static_cast<float>(widest) * size * 0.5f, static_cast<float>(lines) * size * 1.2f};
}

Label::Measure& CurrentMeasure() {
    static Label::Measure m = Estimate;
    return m;
}

}  // namespace

Label::Label() {
    setAnchorPoint(Vec2{0.5f, 0.5f});
}

Label* Label::create(const std::string& text, const std::string& fontName, float fontSize) {
    Label* l = new Label;
    l->text_ = text;
    l->font_ = fontName;
    l->size_ = fontSize;
    l->updateSize();
    l->autorelease();
    return l;
}

void Label::setText(const std::string& text) {
    text_ = text;
    updateSize();
}

void Label::enableShadow(Color4 color, Size offset, int blur) {
    shadow_ = true;
    shadowColor_ = color;
    shadowOffset_ = offset;
    shadowBlur_ = blur;
}

void Label::SetMeasure(Measure m) {
    CurrentMeasure() = m ? m : Estimate;
}

void Label::updateSize() {
    setContentSize(CurrentMeasure()(text_, font_, size_));
}

}  // namespace host
