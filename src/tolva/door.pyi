from _tolva.door import *
