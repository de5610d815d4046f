#!/bin/sh
# A stand-in image editor for tests: fake-image-editor.sh EDITED FIFO FILE
# waits for a line on the FIFO, then saves the image EDITED over FILE the way
# editors do (a new file renamed over the old one) and exits.
read -r _ < "$2"
cp "$1" "$3.saving" && mv "$3.saving" "$3"
