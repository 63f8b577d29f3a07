# Writes spruce.dat from nlme's Spruce (79 trees, 13 occasions each, 1,027 records): the tree
# number, indicators of plots 2, 3 and 4, the days since planting (the time) and logSize.
# Run from this folder: Rscript make_spruce.R
library(nlme)
data(Spruce)
d <- Spruce[order(as.integer(Spruce$Tree), Spruce$days), ]
plot <- as.integer(as.character(d$plot))
out <- data.frame(id = as.integer(d$Tree), p2 = as.integer(plot == 2),
                  p3 = as.integer(plot == 3), p4 = as.integer(plot == 4),
                  days = d$days, logSize = d$logSize)
write.table(out, "spruce.dat", row.names = FALSE, col.names = FALSE)
