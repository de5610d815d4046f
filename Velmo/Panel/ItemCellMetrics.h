#pragma once

// Measures of the item cards shared by their layouts and the browser.
namespace itemcell {

// How many text lines a grid card of this content height shows: one per 25
// pixels, to the nearest whole line, at least 2 and at most 20.
int gridTextLineLimit(double contentHeight);

} // namespace itemcell
