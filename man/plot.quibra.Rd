\name{plot.quibra}
\alias{plot.quibra}
\title{Diagnostic Plots of a quibra Fit}
\description{
  Three diagnostic plots for a fit to binary or binomial data, in base
  graphics, chosen by \code{which} as \code{plot.lm}'s are: binned
  residuals against fitted probabilities, residuals by cluster, and a
  normal quantile plot of the random effects with their posterior SDs.
}
\usage{
\method{plot}{quibra}(x, which = 1:3, nbins = NULL,
     ask = prod(graphics::par("mfcol")) < length(which) &&
       grDevices::dev.interactive(),
     caption = c("Binned residuals", "Residuals by cluster",
                 "Normal Q-Q of the random effects"), ...)
}
\arguments{
  \item{x}{a fit returned by \code{\link{quibra}}.}
  \item{which}{the plots to draw, a subset of \code{1:3}.}
  \item{nbins}{the number of bins of the first plot; by default the
    square root of the number of rows, at most 50.}
  \item{ask}{whether to ask before each new page.}
  \item{caption}{the titles of the three plots.}
  \item{...}{graphical parameters passed to \code{plot}.}
}
\details{
  \enumerate{
    \item \emph{Binned residuals.} Raw residuals of binary data show only
    two bands; averaged within bins they show whether the fitted
    probabilities are right. The rows are sorted by their fitted marginal
    (population-averaged) probability and cut into bins of about equal
    numbers of trials; each bin's point is its trial-weighted mean fitted
    probability against its mean of observed minus fitted proportions,
    between lines at twice the binomial standard error of that mean.
    About 95\% of the points should lie between the lines.
    \item \emph{Residuals by cluster.} The marginal Pearson residuals of
    the rows, the clusters along the horizontal axis in the order of their
    random intercepts (posterior means), with each cluster's mean residual
    in red: the trend is the between-cluster variation that the random
    intercepts describe.
    \item \emph{Random effects.} The posterior means of the standard
    normal effects \eqn{b_i}{b_i} (\code{\link{ranef.quibra}}) against
    normal quantiles, each with a bar of \eqn{\pm 2}{+-2} posterior SDs,
    and the line of slope 1: posterior means are shrunk towards 0, the
    more so the less a cluster tells, so their spread is below 1.
  }
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{residuals.quibra}}, \code{\link{ranef.quibra}},
  \code{\link{profile.quibra}} for the plot of a profile.}
\examples{
fit <- quibra(symptom_free ~ month * treatment, data = symptom_visits,
              id = patient, nquad = 10)
op <- par(mfrow = c(1, 3))
plot(fit, nbins = 20)
par(op)
plot(fit, which = 3)
}
\keyword{hplot}
