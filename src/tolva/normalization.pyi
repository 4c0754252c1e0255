from _tolva.normalization import *
