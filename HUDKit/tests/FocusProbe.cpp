// A window of another process for the X11 tests: prints "window <id>" once
// mapped, then "key <keycode>" and "button <n>" for every key and
// button press it receives, until killed.

#include <xcb/xcb.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main()
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c))
        return 1;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t mask = XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK;
    // The values follow the order of the mask's bits, background pixel before event mask.
    // Structure notifications are asked for because the "window" line waits for the map event.
    const uint32_t values[] = {screen->white_pixel, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 200, 200, 640, 400, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, mask, values);
    const char cls[] = "focusprobe\0FocusProbe";
    // sizeof counts the closing null, so the property holds two null-terminated strings, instance
    // then class; strlen would stop after the first.
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8, sizeof cls, cls);
    const char title[] = "Focus probe";
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, sizeof title - 1,
                        title);
    xcb_map_window(c, window);
    // Requests sit in a client-side buffer; without the flush the loop could wait for the map
    // event of a request that was never sent.
    xcb_flush(c);
    bool announced = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        // The top bit marks events sent by another client; with it masked off, these match the
        // same cases.
        switch (event->response_type & 0x7f) {
        case XCB_MAP_NOTIFY:
            if (!announced) {
                std::printf("window %u\n", window);
                announced = true;
            }
            break;
        case XCB_BUTTON_PRESS:
            std::printf("button %u\n", reinterpret_cast<xcb_button_press_event_t*>(event)->detail);
            break;
        case XCB_KEY_PRESS:
            std::printf("key %u\n", reinterpret_cast<xcb_key_press_event_t*>(event)->detail);
            break;
        default:
            break;
        }
        // Output to a pipe is buffered in blocks, so a line is pushed out before the next wait.
        std::fflush(stdout);
        std::free(event);
    }
    xcb_disconnect(c);
    return 0;
}
