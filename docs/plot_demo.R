# Draws the plots of the demo's script on one PNG page: run in build/demo after make demo,
# as  Rscript ../../docs/plot_demo.R
png("growth-plots.png", width = 1200, height = 760, pointsize = 16)
par(mfrow = c(2, 3))
source("growth.s")
dev.off()
