all1 <- scan("fit.uve")
ui1 <- all1[1:60]
plot(ui1)
hist(ui1)
vi1 <- all1[61:120]
plot(vi1)
hist(vi1)
vi2 <- all1[121:180]
plot(vi2)
hist(vi2)
ye <- matrix(all1[-c(1:180)], ncol=2, byrow=T)
plot(ye)
hist(ye[,2])
