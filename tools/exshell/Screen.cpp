#include "exshell/Screen.h"

#include <algorithm>
#include <cstdio>

#include "exshell/Cli.h"
#include "platform/core/FrameLoop.h"
#include "platform/scene/Application.h"
#include "platform/scene/GlView.h"
#include "platform/scene/Touch.h"
#include "simulator/render/Renderer.h"

#if EXSHELL_HAVE_SDL
#include <SDL.h>
#include <dlfcn.h>
#endif

namespace exshell {

const char kScreenHelp[] =
    "  --screenshot-at S:FILE.png\n"
    "                     write what the screen shows at game time S as a PNG picture\n"
    "                     (repeatable)\n"
    "  --screenshot-on-exit FILE.png\n"
    "                     write what the screen shows when the run ends\n"
    "  --window           show the screen in a window: a mouse click is a tap at that point,\n"
    "                     minimising sends the app to the background, restoring brings it back,\n"
    "                     closing the window ends the run (needs a display, else status 1)\n";

bool ParseScreenOption(const std::vector<std::string>& args, size_t* i, ScreenOptions* options,
                       std::string* error) {
    const std::string& a = args[*i];
    if (a == "--window") {
        options->window = true;
        return true;
    }
    if (a != "--screenshot-at" && a != "--screenshot-on-exit")
        return false;
    // *i stays on the option itself here, as there is no further word to move to.
    if (*i + 1 >= args.size()) {
        *error = a + " needs a value";
        return true;
    }
    const std::string& v = args[++*i];
    if (a == "--screenshot-on-exit") {
        if (v.empty())
            *error = "--screenshot-on-exit needs a file name";
        options->shotOnExit = v;
        return true;
    }
    // The split is at the first colon, so the file name may hold more of them: "1.5:a:b.png" gives
    // 1.5 s and "a:b.png".
    size_t colon = v.find(':');
    double seconds = 0;
    // The test for a missing colon comes first, so substr() gets a real position. The last test
    // refuses an empty file name, as in "2:".
    if (colon == std::string::npos || !ParseNumber(v.substr(0, colon), &seconds) || seconds < 0 ||
        colon + 1 == v.size()) {
        *error = "bad screenshot '" + v + "' (S:FILE.png)";
        return true;
    }
    options->shotsAt.emplace_back(seconds, v.substr(colon + 1));
    return true;
}

host::Vec2 WindowPointToDesign(int x, int y) {
    // The pixel's centre; the window's rows run down, the frame's up.
    const host::Size frame = host::GlView::Get().frameSize();
    // In a frame 640 high, row 0 becomes 639.5 and row 639 becomes 0.5.
    return host::GlView::Get().toDesign(host::Vec2{x + 0.5f, frame.height - (y + 0.5f)});
}

#if EXSHELL_HAVE_SDL

// SDL is opened only when a window is asked for: loading it and what it pulls in costs every run a
// noticeable part of its start, and most runs draw no window. The build uses its headers only.
struct Sdl {
// One list makes both the pointer members and their lookups in Load(), so an SDL function called
// through this table has to be named here. SDL_UpperBlit stands in it because SDL_BlitSurface is a
// macro, which has no symbol to look up.
#define EXSHELL_SDL_FUNCTIONS(X)          \
    X(SDL_SetHint)                        \
    X(SDL_InitSubSystem)                  \
    X(SDL_QuitSubSystem)                  \
    X(SDL_GetError)                       \
    X(SDL_CreateWindow)                   \
    X(SDL_DestroyWindow)                  \
    X(SDL_GetWindowSurface)               \
    X(SDL_CreateRGBSurfaceWithFormatFrom) \
    X(SDL_UpperBlit)                      \
    X(SDL_FreeSurface)                    \
    X(SDL_UpdateWindowSurface)            \
    X(SDL_PollEvent)
// NOLINTNEXTLINE(bugprone-macro-parentheses): `name` is a declarator, which takes no parentheses.
#define EXSHELL_SDL_POINTER(name) decltype(&::name) name = nullptr;
    // Each member has the name and type of the SDL function it points to. decltype needs just the
    // declaration, so nothing here has to be linked against the library.
    EXSHELL_SDL_FUNCTIONS(EXSHELL_SDL_POINTER)
#undef EXSHELL_SDL_POINTER

    // The library's functions, or null (with the reason) when it cannot be loaded. Loaded once,
    // kept to the end of the process.
    static const Sdl* Load(std::string* why) {
        // failure and table come before loaded because its initialiser writes to both. A failed
        // load is remembered too: later calls return null with the same reason and do not try
        // again.
        static std::string failure;
        static Sdl table;
        static const Sdl* loaded = []() -> const Sdl* {
            // RTLD_NOW makes a missing dependency fail here and not in the middle of a run;
            // RTLD_LOCAL keeps SDL's symbols out of the lookups of other libraries.
            void* lib = dlopen("libSDL2-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
            if (!lib) {
                failure = std::string("SDL2 could not be loaded (") + dlerror() +
                          "): install the Debian package libsdl2-2.0-0";
                return nullptr;
            }
            Sdl* sdl = &table;
#define EXSHELL_SDL_LOOKUP(name)                                        \
    sdl->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name)); \
    if (!sdl->name) {                                                   \
        failure = "SDL2 has no " #name;                                 \
        return nullptr;                                                 \
    }
            // The first function not found ends the load with null, so a table that is handed out
            // has all its pointers set.
            EXSHELL_SDL_FUNCTIONS(EXSHELL_SDL_LOOKUP)
#undef EXSHELL_SDL_LOOKUP
            return sdl;
        }();
        if (!loaded)
            *why = failure;
        return loaded;
    }
#undef EXSHELL_SDL_FUNCTIONS
};

// A window of the frame size showing the renderer's frame; SDL's own software surface, so it
// works on any display, a virtual one included.
struct Screen::Window {
    const Sdl* sdl = nullptr;
    SDL_Window* window = nullptr;
    host::Frame frame;  // kept from frame to frame: the same size every time
    bool minimised = false;
    bool buttonDown = false;

    // Also runs after an open() that failed part way, so sdl or window may still be null. The
    // window has to go before the video subsystem it belongs to.
    ~Window() {
        if (!sdl)
            return;
        if (window)
            sdl->SDL_DestroyWindow(window);
        sdl->SDL_QuitSubSystem(SDL_INIT_VIDEO);
    }

    bool open(int width, int height, std::string* why) {
        sdl = Sdl::Load(why);
        if (!sdl)
            return false;
        // Only drivers that show a window to someone: SDL's off-screen and dummy drivers would
        // "succeed" without a display. SDL_VIDEODRIVER in the environment still wins.
        sdl->SDL_SetHint(SDL_HINT_VIDEODRIVER, "x11,wayland,KMSDRM");
        if (sdl->SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) {
            *why = std::string("no display to open a window on (") + sdl->SDL_GetError() + ")";
            return false;
        }
        // With no flags the window cannot be resized, so it keeps the frame's size and a mouse
        // position can be read as a frame pixel.
        window = sdl->SDL_CreateWindow("ExShell", SDL_WINDOWPOS_UNDEFINED, SDL_WINDOWPOS_UNDEFINED, width,
                                       height, 0);
        if (!window) {
            *why = std::string("the window could not be opened (") + sdl->SDL_GetError() + ")";
            return false;
        }
        return true;
    }

    void show() {
        host::Renderer::Get().drawRunningScene(&frame);
        // The surface belongs to the window and is not freed here. It is asked for on each frame
        // because SDL may replace it when the window changes.
        SDL_Surface* target = sdl->SDL_GetWindowSurface(window);
        if (!target || frame.width <= 0)
            return;
        // The surface borrows the pixels of `frame` without copying them, so `frame` must stay
        // unchanged until the blit is done. A row is width * 4 bytes, 3840 for a width of 960.
        SDL_Surface* source = sdl->SDL_CreateRGBSurfaceWithFormatFrom(
            frame.rgba.data(), frame.width, frame.height, 32, frame.width * 4, SDL_PIXELFORMAT_RGBA32);
        if (!source)
            return;
        // The blit also converts from RGBA to whatever pixel format the window has.
        sdl->SDL_UpperBlit(source, nullptr, target, nullptr);
        sdl->SDL_FreeSurface(source);
        sdl->SDL_UpdateWindowSurface(window);
    }

    // Drains the event queue without waiting. buttonDown and minimised live in the Window because
    // a press and its release, or a minimise and its restore, may arrive in different frames.
    void pump(host::Application* app) {
        SDL_Event e;
        while (sdl->SDL_PollEvent(&e)) {
            switch (e.type) {
                case SDL_QUIT:
                    // Asks the frame loop to end; events still in the queue are handled first.
                    host::FrameLoop::Get().quit();
                    break;
                case SDL_MOUSEBUTTONDOWN:
                    // The left button plays one finger with touch id 0. The flag keeps the calls
                    // paired: a second press, or a release without a press, is dropped.
                    if (e.button.button == SDL_BUTTON_LEFT && !buttonDown) {
                        buttonDown = true;
                        host::EventDispatcher::Get().touchBegan(0,
                                                                WindowPointToDesign(e.button.x, e.button.y));
                    }
                    break;
                case SDL_MOUSEMOTION:
                    // Moving the mouse with no button held is no touch, so it is not passed on.
                    if (buttonDown)
                        host::EventDispatcher::Get().touchMoved(0,
                                                                WindowPointToDesign(e.motion.x, e.motion.y));
                    break;
                case SDL_MOUSEBUTTONUP:
                    if (e.button.button == SDL_BUTTON_LEFT && buttonDown) {
                        buttonDown = false;
                        host::EventDispatcher::Get().touchEnded(0,
                                                                WindowPointToDesign(e.button.x, e.button.y));
                    }
                    break;
                case SDL_WINDOWEVENT:
                    if (e.window.event == SDL_WINDOWEVENT_MINIMIZED && !minimised) {
                        minimised = true;
                        std::fprintf(stderr, "exshell run: entering the background\n");
                        if (app)
                            app->onEnteredBackground();
                    } else if (e.window.event == SDL_WINDOWEVENT_RESTORED && minimised) {
                        minimised = false;
                        std::fprintf(stderr, "exshell run: entering the foreground\n");
                        if (app)
                            app->onEnteringForeground();
                    }
                    break;
                default:
                    break;
            }
        }
    }
};

#else

// open() fails, so start() drops the object and window_ stays null. show() and pump() exist so
// that afterFrame() compiles unchanged.
struct Screen::Window {
    bool open(int, int, std::string* why) {
        *why = "this build has no window support (SDL2 was not found)";
        return false;
    }
    void show() {}
    void pump(host::Application*) {}
};

#endif

Screen::Screen(ScreenOptions options) : options_(std::move(options)) {
    // afterFrame() stops at the first shot that is not due, so the list must be in time order. The
    // stable sort keeps shots for the same time in the order given.
    std::stable_sort(options_.shotsAt.begin(), options_.shotsAt.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
}

// Defined here because unique_ptr needs the complete Window type to delete it, and the header just
// declares it.
Screen::~Screen() = default;

bool Screen::start(std::string* why) {
    // The font is looked for even when nothing is drawn, so label sizes the game sees are the same
    // with and without screenshots (the file itself is read at the first label); only a run that
    // draws needs it.
    const bool draws = options_.window || !options_.shotsAt.empty() || !options_.shotOnExit.empty();
    std::string fontWhy;
    if (!host::Renderer::Get().init(&fontWhy)) {
        // A run that draws nothing goes on without a font, and `why` stays untouched.
        if (!draws)
            return true;
        *why = fontWhy;
        return false;
    }
    if (options_.window) {
        const host::Size frame = host::GlView::Get().frameSize();
        // The window is kept in a local until it has opened, so a non-null window_ always means an
        // open one.
        auto w = std::make_unique<Window>();
        if (!w->open(static_cast<int>(frame.width), static_cast<int>(frame.height), why))
            return false;
        window_ = std::move(w);
    }
    return true;
}

// Draws the scene afresh into its own frame, so it works without a window. A failed write does not
// stop the run, but ok_ stays false from then on.
void Screen::shoot(const std::string& file) {
    host::Frame frame;
    host::Renderer::Get().drawRunningScene(&frame);
    std::string why;
    if (host::WritePng(frame, file, &why)) {
        std::fprintf(stderr, "exshell run: screenshot %s\n", file.c_str());
    } else {
        std::fprintf(stderr, "exshell run: screenshot failed: %s\n", why.c_str());
        ok_ = false;
    }
}

void Screen::afterFrame(host::Application* app, double gameTime) {
    // Several shots can fall due in one frame: with shots at 1.00 and 1.02 s and frames at 0.99
    // and 1.03 s, both are taken at 1.03. The index moves on before the shot is taken, so a failed
    // one is not tried again.
    while (nextShot_ < options_.shotsAt.size() && options_.shotsAt[nextShot_].first <= gameTime)
        shoot(options_.shotsAt[nextShot_++].second);
    if (window_) {
        // Events go first, so the picture drawn next can already show what a tap changed.
        window_->pump(app);
        window_->show();
    }
}

bool Screen::finish(double gameTime) {
    // A shot whose time never came is reported but leaves ok_ as it is.
    for (; nextShot_ < options_.shotsAt.size(); ++nextShot_)
        std::fprintf(stderr, "exshell run: no screenshot %s: the run ended at %.2f s, before %g s\n",
                     options_.shotsAt[nextShot_].second.c_str(), gameTime, options_.shotsAt[nextShot_].first);
    if (!options_.shotOnExit.empty())
        shoot(options_.shotOnExit);
    window_.reset();
    return ok_;
}

}  // namespace exshell
