// A line of text in a system font. Main thread only.
#pragma once

#include <string>

#include "platform/scene/Node.h"

namespace host {

class Label : public Node {
  public:
    // fontName "" is the default system font. No fixed text box: the content size follows the text.
    static Label* create(const std::string& text, const std::string& fontName, float fontSize);
    const std::string& text() const { return text_; }
    void setText(const std::string& text);
    const std::string& fontName() const { return font_; }
    float fontSize() const { return size_; }
    Color4 textColor() const { return color_; }
    void setTextColor(Color4 c) { color_ = c; }

    void enableShadow(Color4 color, Size offset, int blur);
    bool hasShadow() const { return shadow_; }
    Color4 shadowColor() const { return shadowColor_; }
    Size shadowOffset() const { return shadowOffset_; }
    int shadowBlur() const { return shadowBlur_; }
    const char* typeName() const override { return "Label"; }

    // Measures a text (width, height in design units). The renderer installs the real font's
    // measure; until then an estimate from the font size is used.
    using Measure = Size (*)(const std::string& text, const std::string& font, float size);
    static void SetMeasure(Measure m);

  protected:
    Label();

  private:
    void updateSize();
    std::string text_, font_;
    float size_ = 12;
    Color4 color_;
    bool shadow_ = false;
    Color4 shadowColor_{0, 0, 0, 255};
    Size shadowOffset_;
    int shadowBlur_ = 0;
};

}  // namespace host
