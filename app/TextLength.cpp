/*
 * Counts characters by stepping through the text's grapheme boundaries, without storing anything.
 */
#include "TextLength.h"

#include <QTextBoundaryFinder>

namespace kavira {

int TextLength::characters(const QString &text)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int count = 0;
    // The finder starts at 0 and returns -1 past the end, so an empty text gives 0.
    while (finder.toNextBoundary() > 0)
        ++count;
    return count;
}

} // namespace kavira
