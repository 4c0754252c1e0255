from _tolva.nesting import *
